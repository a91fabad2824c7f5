// The run log file.
#include "safety/run_log.h"

#include <system_error>

#include "common/control_escape.h"
#include "safety/quarantine_store.h"

namespace tk::safety {

std::unique_ptr<RunLog> RunLog::Open(const std::filesystem::path& file, uint64_t rotateAbove, std::string* error) {
  std::error_code ec;
  // Missing parent folders are made first; their own error is set aside, so a folder that cannot
  // be made shows up only as the open below failing.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  auto handle = platform::OpenAppendFile(Utf8FromPath(file), rotateAbove, error);
  if (!handle) return nullptr;
  // The constructor is private, so the pointer is built with new rather than std::make_unique.
  return std::unique_ptr<RunLog>(new RunLog(std::move(handle)));
}

void RunLog::Line(std::string_view event, std::string_view text) {
  std::string line = FormatUtc(NowUtc());
  line += ' ';
  line += event;
  // With empty text the line is just the time and the event, with no trailing space.
  if (!text.empty()) {
    line += ' ';
    line += EscapeControls(text);
  }
  line += '\n';
  // One write: the line lands whole, even beside another run's lines.
  file_->Append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
}

}  // namespace tk::safety
