// The program's record of one scan.
#include "app/run_record.h"

#include <cstdio>

namespace tk::app {

// Clears the tally, the report-only count, any pending detection and the clock, so one record
// serves run after run; e.g. a quarantine run over "C: D:" logs mode=quarantine
// quarantine="<folder>" drives=C: D:.
void RunRecord::Start(std::string_view drives, std::string_view quarantineFolder) {
  tally_ = RunTally{};
  answered_ = 0;
  pending_.reset();
  started_ = std::chrono::steady_clock::now();
  std::string text = reportOnly_ ? "mode=report-only" : "mode=quarantine quarantine=\"" + std::string(quarantineFolder) + "\"";
  text += " drives=";
  text += drives.empty() ? std::string_view("none") : drives;
  sink_("start", text);
}

void RunRecord::Detected(std::string_view row, std::string_view reason, RemovalAction action) {
  // A detection that never got its Outcome is written as stopped before the new one replaces it,
  // so no detection is lost from the log.
  FlushPending("not done: the scan was stopped");
  ++tally_.detections;
  pending_ = Pending{std::string(row), std::string(reason), action, {}, {}};
}

void RunRecord::Changed(const safety::Change& change) {
  if (!pending_) return;  // every change the stages make follows its detection
  // Quarantine entries gather in the order the net reports them, while a later refusal overwrites
  // an earlier one, so only the last refusal is kept.
  if (!change.quarantineId.empty()) pending_->quarantine.push_back(change.quarantineId);
  if (!change.failure.empty()) pending_->refusal = change.failure;
}

bool RunRecord::Outcome(ReportCode code, std::string_view state, std::string_view why) {
  const bool failure = IsFailure(code);
  // A failure counts in failed in either mode; in a report-only run a non-failure counts as
  // answered instead; a success in a quarantine run counts in neither.
  const bool answered = reportOnly_ && !failure;
  if (failure) {
    ++tally_.failed;
  } else if (answered) {
    ++answered_;
  }
  // A change the net refused failed for want of its copy: that is the why.
  std::string outcome(answered ? "仅报告" : state);
  // The net's refusal takes the place of the caller's why, but only for a failure; e.g. state "S"
  // with refusal "R" becomes "S (R)".
  const std::string_view reasonWhy = failure && pending_ && !pending_->refusal.empty()
                                         ? std::string_view(pending_->refusal)
                                         : why;
  if (failure && !reasonWhy.empty()) outcome += " (" + std::string(reasonWhy) + ")";
  FlushPending(outcome);
  return answered;
}

void RunRecord::FlushPending(std::string_view outcome) {
  // With nothing pending, no line is written, so the flushes in Detected and Finish add nothing
  // after an answered detection.
  if (!pending_) return;
  std::string line = pending_->row + "\t" + std::string(outcome);
  const char* action = RemovalActionName(pending_->action);
  // An action with an empty name adds no field; a report-only run writes "would=" because nothing
  // was done.
  if (*action) line += std::string(reportOnly_ ? " would=" : " action=") + action;
  if (!pending_->reason.empty()) line += " reason=" + pending_->reason;
  for (size_t i = 0; i < pending_->quarantine.size(); ++i) {
    line += (i == 0 ? " quarantine=" : ",") + pending_->quarantine[i];
  }
  pending_.reset();
  sink_("detection", line);
}

void RunRecord::NotExamined(std::string_view path, std::string_view why, bool incomplete) {
  // A place that cannot hold the worm is still logged but leaves the not-examined count, and with
  // it the exit code, as it was.
  if (incomplete) ++tally_.notExamined;
  sink_("not-examined", std::string(path) + ": " + std::string(why));
}

ScanExit RunRecord::Finish(bool interrupted, std::string_view status) {
  // The pending detection is flushed before the tally is read, so its line comes before the
  // summary.
  FlushPending("not done: the scan was stopped");
  tally_.interrupted = interrupted;
  const ScanExit exit = ExitCodeOf(tally_);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  char counts[256];
  std::snprintf(counts, sizeof counts, "detections=%llu failed=%llu not_examined=%llu seconds=%.2f exit=%d",
                static_cast<unsigned long long>(tally_.detections), static_cast<unsigned long long>(tally_.failed),
                static_cast<unsigned long long>(tally_.notExamined), seconds, static_cast<int>(exit));
  std::string text = counts;
  // A report-only summary ends, for example, with " report-only would_change=3 status="...".
  if (reportOnly_) text += " report-only would_change=" + std::to_string(answered_);
  text += " status=\"" + std::string(status) + "\"";
  sink_("summary", text);
  return exit;
}

}  // namespace tk::app
