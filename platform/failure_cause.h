// Why the last file call on this thread failed, in the system's own words
// ("Read-only file system", "Access is denied."), so that a row that says a
// change failed can also say why. The host file services note the cause
// where a call fails; the stage that reports the failure clears it before
// the call and reads it after.
#pragma once

#include <string>
#include <string_view>

namespace tk::platform {

// Forgets the cause noted last on this thread.
void ClearFailureCause();
// Notes the system's text for an error number: errno on POSIX, a Windows
// error code (GetLastError) on Windows.
void NoteFailureCause(int systemError);
// Notes a cause in the program's own words.
void NoteFailureCause(std::string_view text);
// The cause noted last on this thread since it was cleared; empty when none.
std::string_view FailureCause();
// `what`, then ": " and the cause, when one was noted.
std::string WithFailureCause(std::string_view what);

}  // namespace tk::platform
