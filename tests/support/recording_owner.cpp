// The recording test owner.
#include "tests/support/recording_owner.h"

#include <chrono>

namespace tk::test {

void RecordingOwner::SetStatusText(const char* text) {
  // A null text is recorded as an empty string.
  std::string value = text ? text : "";
  // The callback runs before the lock is taken. This lets it call the other owner methods, which
  // lock the same non-recursive mutex.
  if (onStatus) onStatus(value);
  std::lock_guard lock(mutex_);
  status = value;
  statusHistory.push_back(value);
  calls.push_back("status");
  // Wakes WaitForStatus so it can compare the new text.
  changed_.notify_all();
}

void RecordingOwner::AddDetectionRow(const char* text) {
  std::lock_guard lock(mutex_);
  Row row;
  row.text = text ? text : "";
  // Each new row goes in at the front, so rows[0] is always the latest.
  rows.insert(rows.begin(), std::move(row));
  calls.push_back("row");
}

void RecordingOwner::SetTopRowState(const char* text) {
  std::lock_guard lock(mutex_);
  // Without any row, only the call is recorded.
  if (!rows.empty()) rows.front().state = text ? text : "";
  calls.push_back("state");
}

void RecordingOwner::AddDetection(const Detection& detection) {
  // Adds the row first, which takes and releases the lock, then locks again to fill in the detail.
  // Holding the mutex across both would deadlock. Only "row" goes into calls.
  AddDetectionRow(detection.text);
  std::lock_guard lock(mutex_);
  rows.front().reason = detection.reason;
  rows.front().action = detection.action;
  rows.front().entries.assign(detection.entries.begin(), detection.entries.end());
}

void RecordingOwner::SetTopRowOutcome(const Outcome& outcome) {
  // Records "state" through SetTopRowState, then returns early if there is still no row.
  SetTopRowState(outcome.stateText);
  std::lock_guard lock(mutex_);
  if (rows.empty()) return;
  rows.front().outcome = outcome.code;
  rows.front().why = outcome.why;
  rows.front().done = outcome.action;
}

void RecordingOwner::NoteNotExamined(const UnexaminedPlace& place) {
  std::lock_guard lock(mutex_);
  // Keeps the place twice: as readable text and as a comparable record.
  notExamined.push_back(std::string(place.path) + ": " + std::string(place.Why()));
  unexamined.push_back({place.reason, std::string(place.path), place.processId});
  calls.push_back("not-examined");
}

void RecordingOwner::SetStartButtonText(const char* text) {
  std::lock_guard lock(mutex_);
  startButtonText = text ? text : "";
  calls.push_back("button");
}

void RecordingOwner::EnableUpdateCommand(bool on) {
  std::lock_guard lock(mutex_);
  updateEnabled = on;
  calls.push_back(on ? "update-on" : "update-off");
}

void RecordingOwner::ExitProgram() {
  std::lock_guard lock(mutex_);
  ++exitCount;
  calls.push_back("exit");
  // Wakes WaitForExit.
  changed_.notify_all();
}

bool RecordingOwner::WaitForStatus(const std::string& text, int timeoutMs) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before waiting, so a status already shown returns at once. The result
  // is true once the current status equals text, and false if the time runs out first. A text
  // replaced before the wait starts is not seen.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return status == text; });
}

bool RecordingOwner::WaitForExit(int timeoutMs) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return exitCount > 0; });
}

// Skips the empty strings that stand for a cleared status line.
std::vector<std::string> RecordingOwner::ExaminedPaths() const {
  std::vector<std::string> paths;
  for (const std::string& s : statusHistory) {
    if (!s.empty()) paths.push_back(s);
  }
  return paths;
}

}  // namespace tk::test
