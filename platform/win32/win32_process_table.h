// The running processes through Toolhelp snapshots, OpenProcess,
// ReadProcessMemory and TerminateProcess.
#pragma once

#include "platform/process_table.h"

namespace tk::platform::win32 {

class Win32ProcessTable final : public ProcessTable {
 public:
  std::optional<std::vector<ProcessEntry>> Snapshot() override;
  OpenResult Open(uint32_t id) override;
};

}  // namespace tk::platform::win32
