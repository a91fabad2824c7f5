// A plain-text record of scan runs, one line per event, appended to a file
// that people and grep read: "<UTC time> <event> <details>".
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tk::safety {

class RunLog {
 public:
  // Opens `file` for appending. When `rotateAbove` is not 0 and the file is
  // already that large, it is first renamed to "<file>.1" (replacing the older
  // one), so the log and its one older file stay below about twice that size.
  // Nothing with the reason in `error` when the file cannot be opened.
  static std::unique_ptr<RunLog> Open(const std::filesystem::path& file, uint64_t rotateAbove, std::string* error);

  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // Appends one line, stamped with the time; the control characters of
  // `text` (line breaks, ESC, ...) are written out as escapes
  // (common/control_escape.h), so one event is always one line and a name
  // from a disk cannot act on the terminal that shows the log.
  void Line(std::string_view event, std::string_view text);

 private:
  explicit RunLog(std::FILE* file) : file_(file) {}
  std::FILE* file_;
};

}  // namespace tk::safety
