// The program's log file, written through the run log with its rotation.
#include "app/app_log.h"

#include "app/ui_text.h"
#include "platform/host_platform.h"
#include "safety/quarantine_store.h"
#include "safety/run_log.h"

namespace tk::app {

// Opened for each line: lines are few (one per detection, not per file), and
// a file closed between them can be rotated, read or removed meanwhile.
void AppendLog(std::string_view event, std::string_view utf8Text) {
  const std::string file = platform::DefaultRunLogFile();
  if (file.empty()) return;
  auto log = safety::RunLog::Open(safety::PathFromUtf8(file), kLogRotateAbove, nullptr);
  if (log) log->Line(event, utf8Text);
}

void AppendLog(const std::wstring& line) { AppendLog("program", Utf8(line)); }

}  // namespace tk::app
