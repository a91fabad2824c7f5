// The run log file.
#include "safety/run_log.h"

#include <system_error>

#include "common/control_escape.h"
#include "platform/durable_file.h"
#include "safety/quarantine_store.h"

namespace tk::safety {

std::unique_ptr<RunLog> RunLog::Open(const std::filesystem::path& file, uint64_t rotateAbove, std::string* error) {
  std::error_code ec;
  if (rotateAbove != 0) {
    const auto size = std::filesystem::file_size(file, ec);
    if (!ec && size >= rotateAbove) {
      std::filesystem::path older = file;
      older += ".1";
      std::filesystem::remove(older, ec);
      std::filesystem::rename(file, older, ec);
    }
  }
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
std::FILE* handle = platform::OpenHostFile(file, "ab");
  if (handle == nullptr) {
    if (error) *error = "cannot open the log file " + Utf8FromPath(file);
    return nullptr;
  }
  return std::unique_ptr<RunLog>(new RunLog(handle));
}

RunLog::~RunLog() { std::fclose(file_); }

void RunLog::Line(std::string_view event, std::string_view text) {
  std::string line = FormatUtc(NowUtc());
  line += ' ';
  line += event;
  if (!text.empty()) {
    line += ' ';
    line += EscapeControls(text);
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

}  // namespace tk::safety
