// Where an opened file or folder lies, as the system resolved its path: the
// check that nothing on the way (a junction, a symbolic link, a mount point)
// led the open somewhere else than the path below the drive's folder.
//
// The drive's folder itself is the user's choice and may be reached through
// links; below it, the place of what was opened must be the folder's place
// followed by exactly the names asked for.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace tk::platform::win32 {

// The path of an open handle below its volume ("\a\b"; "\" for a volume's
// root), as the open reached it, every link on the way followed (the file
// system's name of the open file); nothing when the system does not tell.
std::optional<std::wstring> PlaceOf(HANDLE handle);

// Whether `place` is `rootPlace` followed by the names of `rest` (a path
// below the root, '\' or '/' between names, leading separators ignored).
// Names compare without regard to case, as the file system does.
bool IsPlaceBelow(std::wstring_view place, std::wstring_view rootPlace, std::wstring_view rest);

}  // namespace tk::platform::win32
