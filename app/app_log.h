// The program's log: one line per event worth keeping after the window is
// gone (a refused second start, missing rights, the outcome of each
// detection), appended to "%ProgramData%\TarnKiller\TarnKiller.log".
#pragma once

#include <string>

namespace tk::app {

// Appends "<local time> <line>" in UTF-8. A log that cannot be written is
// passed over: the log never stops the program.
void AppendLog(const std::wstring& line);

}  // namespace tk::app
