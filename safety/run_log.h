// A plain-text record of scan runs, one line per event, appended to a file
// that people and grep read: "<UTC time> <event> <details>".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/append_file.h"

namespace tk::safety {

class RunLog {
 public:
  // Opens `file` for appending (platform/append_file.h): each line is one
  // append-mode write, so runs that share the log never tear each other's
  // lines. When `rotateAbove` is not 0 and the file is already that large,
  // it is first renamed to "<file>.1" (replacing the older one), so the log
  // and its one older file stay below about twice that size; of runs that
  // open a full log at once, one rotates it. Nothing with the reason in
  // `error` when the file cannot be opened.
  static std::unique_ptr<RunLog> Open(const std::filesystem::path& file, uint64_t rotateAbove, std::string* error);

  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // Appends one line, stamped with the time; the control characters of
  // `text` (line breaks, ESC, ...) are written out as escapes
  // (common/control_escape.h), so one event is always one line and a name
  // from a disk cannot act on the terminal that shows the log.
  void Line(std::string_view event, std::string_view text);

 private:
  explicit RunLog(std::unique_ptr<platform::AppendFile> file) : file_(std::move(file)) {}
  std::unique_ptr<platform::AppendFile> file_;
};

}  // namespace tk::safety
