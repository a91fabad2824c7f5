// A console owner of a scan: prints each detection with its reason, action
// and outcome, keeps a progress line on a terminal, and counts for the
// summary and the exit code.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/file_system.h"
#include "safety/run_log.h"
#include "safety/safety_net.h"
#include "scan/scan_context.h"
#include "scan/scan_exit.h"
#include "scan/scan_report.h"

namespace tk::cli {

struct ConsoleOptions {
  bool json = false;
  bool progressLine = false;  // a terminal: redraw one status line on stderr
  bool quiet = false;         // only detections and errors: no status lines, no summary
  bool summary = true;
  bool reportOnly = false;    // nothing is changed: rows say what would be done
};

// One detection as the console shows it and writes it as a JSON row.
struct DetectionRecord {
  std::string path;  // as the user knows it
  std::string reason;
  RemovalAction action = RemovalAction::kNone;  // what the scan set out to do
  std::optional<ReportCode> status;             // the outcome code; none while there is no outcome
  RemovalAction done = RemovalAction::kNone;    // what the outcome is about
  std::string why;                              // what failed
  bool reportOnly = false;                      // the change was answered, not made
  std::vector<std::string> quarantine;          // the entries that keep what was changed
  std::vector<std::string> entries = {};        // what the change takes out of the value

  // "deleted", "failed: why", ...; empty while there is no outcome.
  std::string OutcomeWords() const;
  nlohmann::json ToJson() const;
  std::string ToLine() const;
};

class ConsoleOwner final : public ScanOwner {
 public:
  ConsoleOwner(ConsoleOptions options, platform::FileSystem& files, const ScanReporter& reporter,
               std::FILE* out = stdout, std::FILE* err = stderr);

  ScanContext& Context() override { return context_; }
  void SetStatusText(const char* text) override;
  void AddDetectionRow(const char* text) override;
  void SetTopRowState(const char* text) override;
  void AddDetection(const Detection& detection) override;
  void SetTopRowOutcome(const Outcome& outcome) override;
  void NotExamined(std::string_view path, std::string_view why) override;
  void NoteNotExamined(const UnexaminedPlace& place) override;
  void SetStartButtonText(const char*) override {}
  void EnableUpdateCommand(bool) override {}
  void ExitProgram() override {}

  // Attaches what the net tells of each change (quarantine entries, a change
  // refused because its copy could not be kept) to the detection it belongs
  // to, and labels the net's entries with that detection. `log`, when given,
  // receives a line per detection, per place not examined and the summary.
  void Watch(safety::SafetyNet& net, safety::RunLog* log);

  // The signal that asked the scan to stop (SIGINT, SIGTERM, SIGHUP), told
  // once the sequence has ended; 0 when none did.
  void SetStopSignal(int signal) { stopSignal_ = signal; }

  // Flushes the last detection, prints the summary and returns the exit
  // code: a stop by a signal ends with 128 and the signal's number.
  int Finish();

 private:
  void FlushDetection();
  // How many processes could not be read, why, and what would read them;
  // nothing when every process was read.
  std::vector<std::string> ProcessesNotReadLines() const;
  void ClearProgressLine();
  void PrintRow(const nlohmann::json& row, const std::string& line);
  void OnChange(const safety::Change& change);

  ConsoleOptions options_;
  platform::FileSystem& files_;
  const ScanReporter& reporter_;
  std::FILE* out_;
  std::FILE* err_;
  ScanContext context_;
  std::optional<DetectionRecord> pending_;
  std::string pendingScanPath_;  // the pending detection as the scan names it
  safety::SafetyNet* net_ = nullptr;
  safety::RunLog* log_ = nullptr;
  std::string refusal_;  // why the net refused the pending detection's change
  uint64_t detections_ = 0;
  uint64_t cleaned_ = 0;
  uint64_t failed_ = 0;
  uint64_t wouldChange_ = 0;  // report-only: changes answered, not made
  uint64_t notExamined_ = 0;
  // Why the system would not list the modules of the first process it
  // refused them for, for the summary.
  std::string moduleListCause_;
  uint64_t modulesExamined_ = 0;  // program images the memory scan examined
  std::string finalStatus_;
  bool interrupted_ = false;
  int stopSignal_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastDraw_{};
  bool progressShown_ = false;
};

// The fixed status and state texts as UTF-8 with an English gloss; the text
// itself (a path) when it is not one of them.
std::string ConsoleText(const char* text);

}  // namespace tk::cli
