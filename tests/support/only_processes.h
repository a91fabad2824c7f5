// The real process table narrowed to the processes a test started, so that
// a test never touches other processes of the machine.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "platform/process_table.h"

namespace tk::test {

class OnlyProcesses final : public platform::ProcessTable {
 public:
  OnlyProcesses(platform::ProcessTable& table, std::vector<uint32_t> ids) : table_(table), ids_(std::move(ids)) {}
  std::optional<std::vector<platform::ProcessEntry>> Snapshot() override {
    auto all = table_.Snapshot();
    if (!all) return std::nullopt;
    std::vector<platform::ProcessEntry> chosen;
    for (const auto& entry : *all) {
      if (std::find(ids_.begin(), ids_.end(), entry.id) != ids_.end()) chosen.push_back(entry);
    }
    return chosen;
  }
  platform::OpenResult Open(uint32_t id) override { return table_.Open(id); }

 private:
  platform::ProcessTable& table_;
  std::vector<uint32_t> ids_;
};

}  // namespace tk::test
