// What one scan of the program leaves in its log, and the exit code it comes
// to: the start with its mode and drives, each detection with its action,
// outcome and quarantine entries, each place not examined, and the summary.
// Plain code, fed by the main window with texts already in UTF-8.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "safety/safety_net.h"
#include "scan/detection_record.h"
#include "scan/scan_exit.h"

namespace tk::app {

// The state a row shows in a report-only run, in place of the outcome.
inline constexpr wchar_t kReportOnlyState[] = L"仅报告";

class RunRecord {
 public:
  // Receives each line: the event ("start", "detection", ...) and its text.
  using Sink = std::function<void(std::string_view event, std::string_view text)>;

  RunRecord(bool reportOnly, Sink sink) : reportOnly_(reportOnly), sink_(std::move(sink)) {}

  // A new run over `drives` ("C: D:"); the quarantine folder when changes are kept.
  void Start(std::string_view drives, std::string_view quarantineFolder);
  // A detection: its row text, why, and what the scan sets out to do.
  void Detected(std::string_view row, std::string_view reason, RemovalAction action);
  // A change the safety net made, answered or refused for the pending detection.
  void Changed(const safety::Change& change);
  // The outcome of the pending detection with the row's state text; writes
  // its line. True when the row shows the report-only state instead.
  bool Outcome(ReportCode code, std::string_view state, std::string_view why);
  // A place left unexamined; `incomplete` false for one that cannot hold the
  // worm (a protected process), which is logged but keeps the exit code.
  void NotExamined(std::string_view path, std::string_view why, bool incomplete = true);
  // The run's end with its final status; writes the summary and returns the
  // exit code the run comes to.
  ScanExit Finish(bool interrupted, std::string_view status);

  // Changes of this run that failed (refused ones included).
  uint64_t failed() const { return tally_.failed; }

 private:
  void FlushPending(std::string_view outcome);

  struct Pending {
    std::string row;
    std::string reason;
    RemovalAction action = RemovalAction::kNone;
    std::vector<std::string> quarantine;
    std::string refusal;  // why the net refused a change
  };

  bool reportOnly_;
  Sink sink_;
  RunTally tally_;
  uint64_t answered_ = 0;  // report-only: changes answered, not made
  std::optional<Pending> pending_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace tk::app
