// The program's log: every run, hidden or not, and the events worth keeping
// after the window is gone (a refused start, missing rights), appended as
// "<UTC time> <event> <text>" lines in UTF-8 to
// "%ProgramData%\TarnKiller\TarnKiller.log". The file is kept below about
// kLogRotateAbove by moving it to "TarnKiller.log.1" (replacing the older
// one) before a line would go into a file already that large.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tk::app {

inline constexpr uint64_t kLogRotateAbove = 1024 * 1024;

// Appends one line. A log that cannot be written is passed over: the log
// never stops the program.
void AppendLog(std::string_view event, std::string_view utf8Text);
// The same for a text of the program's own ("program" event).
void AppendLog(const std::wstring& line);

}  // namespace tk::app
