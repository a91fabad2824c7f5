// A scan owner for tests: keeps every status text and every detection row
// with its state, as the main window would show them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "scan/scan_context.h"

namespace tk::test {

class RecordingOwner final : public ScanOwner {
 public:
  struct Row {
    std::string text;
    std::optional<ReportCode> outcome;  // the code behind the state column
  };

  ScanContext& Context() override { return context; }
  bool IsAlive() override { return alive; }
  void SetStatusText(const char* text) override { statusTexts.emplace_back(text ? text : ""); }
  void AddDetectionRow(const char* text) override { rows.push_back(Row{text, std::nullopt}); }
  void SetTopRowState(const char*) override {}
  void SetTopRowOutcome(ReportCode code, const char*) override {
    if (!rows.empty()) rows.back().outcome = code;
  }
  void SetStartButtonText(const char*) override {}
  void EnableUpdateCommand(bool) override {}
  void ExitProgram() override {}

  ScanContext context;
  bool alive = true;
  std::vector<std::string> statusTexts;
  std::vector<Row> rows;  // in the order they were added; the newest is last
};

}  // namespace tk::test
