// The recording test owner.
#include "tests/support/recording_owner.h"

#include <chrono>

namespace tk::test {

void RecordingOwner::SetStatusText(const char* text) {
  std::string value = text ? text : "";
  if (onStatus) onStatus(value);
  std::lock_guard lock(mutex_);
  status = value;
  statusHistory.push_back(value);
  calls.push_back("status");
  changed_.notify_all();
}

void RecordingOwner::AddDetectionRow(const char* text) {
  std::lock_guard lock(mutex_);
  rows.insert(rows.begin(), Row{text ? text : "", "", std::nullopt});
  calls.push_back("row");
}

void RecordingOwner::SetTopRowState(const char* text) {
  std::lock_guard lock(mutex_);
  if (!rows.empty()) rows.front().state = text ? text : "";
  calls.push_back("state");
}

void RecordingOwner::SetTopRowOutcome(ReportCode code, const char* text) {
  SetTopRowState(text);
  std::lock_guard lock(mutex_);
  if (!rows.empty()) rows.front().outcome = code;
}

void RecordingOwner::NoteNotExamined(const NotExamined& place) {
  std::lock_guard lock(mutex_);
  notExamined.push_back({place.reason, place.text ? place.text : "", place.processId});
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
  changed_.notify_all();
}

bool RecordingOwner::WaitForStatus(const std::string& text, int timeoutMs) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return status == text; });
}

bool RecordingOwner::WaitForExit(int timeoutMs) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return exitCount > 0; });
}

std::vector<std::string> RecordingOwner::ExaminedPaths() const {
  std::vector<std::string> paths;
  for (const std::string& s : statusHistory) {
    if (!s.empty()) paths.push_back(s);
  }
  return paths;
}

}  // namespace tk::test
