// The process table of a Linux host, read from /proc.
//
// The modules of a process are the executable images (".exe" files) mapped
// into it, as Wine maps the programs it runs. A module's base is the start of
// the mapping of the file's first page; its size is the image size that the
// PE header there declares, or, for an image without one, the span of the
// file's mappings that follow the base without a gap. Memory is read through
// /proc/PID/mem and a process is ended with SIGKILL through a pidfd, which
// refers to the process opened even when its id is reused later. An image
// whose file was deleted or replaced after it was mapped is still listed,
// under the path it was loaded from. A process whose memory the kernel
// refuses is told apart from one that is gone, and says why.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/process_table.h"

namespace tk::platform::posix {

class ProcProcessTable final : public ProcessTable {
 public:
  // Turns a host path into the name the file services use for it (the drive
  // form where a drive maps it); empty: host paths as they are.
  using PathTranslator = std::function<std::string(std::string_view hostPath)>;

  explicit ProcProcessTable(PathTranslator toEnginePath = {});

  std::optional<std::vector<ProcessEntry>> Snapshot() override;
  OpenResult Open(uint32_t id) override;

 private:
  PathTranslator toEnginePath_;
};

}  // namespace tk::platform::posix
