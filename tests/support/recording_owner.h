// A scan owner for tests: records every owner operation the way the main
// window would show it (rows inserted at the top, states on the top row).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "scan/scan_context.h"

namespace tk::test {

class RecordingOwner : public ScanOwner {
 public:
  struct Row {
    std::string text;
    std::string state;
    std::optional<ReportCode> outcome;
    std::string reason;  // as the detection gave it
    RemovalAction action = RemovalAction::kNone;
    std::string why;  // a failed outcome's cause
    std::vector<std::string> entries = {};  // what the change takes out of the value
    RemovalAction done = RemovalAction::kNone;  // what the outcome says was done
  };

  ScanContext& Context() override { return context; }
  void SetStatusText(const char* text) override;
  void AddDetectionRow(const char* text) override;
  void SetTopRowState(const char* text) override;
  void AddDetection(const Detection& detection) override;
  void SetTopRowOutcome(const Outcome& outcome) override;
  void NoteNotExamined(const UnexaminedPlace& place) override;
  void SetStartButtonText(const char* text) override;
  void EnableUpdateCommand(bool on) override;
  void ExitProgram() override;

  // Waits until the status line shows `text` (for scans on their own thread).
  bool WaitForStatus(const std::string& text, int timeoutMs = 10000);
  // Waits until ExitProgram has been called.
  bool WaitForExit(int timeoutMs = 10000);
  // Every non-empty status text in order: the paths shown as examined.
  std::vector<std::string> ExaminedPaths() const;

  // Called on every status change, before it is recorded (to act mid-scan).
  std::function<void(const std::string&)> onStatus;

  ScanContext context;  // context.ownerAlive = false: the owner is gone
  std::string status;
  std::vector<std::string> statusHistory;  // every status text, "" for a cleared line
  std::vector<Row> rows;                   // rows[0] is the top row
  std::vector<std::string> notExamined;    // "path: why"
  struct Unexamined {
    NotExaminedReason reason;
    std::string path;
    uint32_t processId;
    bool operator==(const Unexamined&) const = default;
  };
  std::vector<Unexamined> unexamined;      // the same places with their reasons
  std::vector<std::string> calls;          // owner operations in order
  std::string startButtonText;
  bool updateEnabled = false;
  int exitCount = 0;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace tk::test
