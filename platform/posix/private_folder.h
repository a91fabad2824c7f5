// Folders the program keeps for itself (temporary, state, quarantine),
// reached without a link another user could have planted, and checked to be
// this user's alone.
#pragma once

#include <string>

#include "platform/posix/unique_fd.h"

namespace tk::platform::posix {

// Opens the folder at `path` component by component (from "/" for an
// absolute path, else from the working folder), each with O_NOFOLLOW. A
// link on the way is followed, by the same walk over its text, only when it
// belongs to root or to this user: nobody else can have planted it. Missing
// folders are made (mode 0700) when `make` is set. An invalid descriptor,
// with the reason in `error` (naming a refused link), when the walk fails.
UniqueFd OpenFolderWithoutLinks(const std::string& path, bool make, std::string* error);

// Whether the open folder is this user's alone: owned by this user and not
// writable by its group or others. Read and search access of others is
// taken away (fchmod 0700). False, with the reason in `error`, otherwise.
bool MakeFolderPrivate(int folder, const std::string& shownPath, std::string* error);

// Creates (when missing) and returns the private temporary folder: a folder
// "tarnkiller" of mode 0700 owned by this user under $XDG_RUNTIME_DIR, or else
// under $XDG_CACHE_HOME or ~/.cache. Never a shared world-writable folder used
// directly, so the engine's fixed names cannot be planted as links by others.
// Empty when no such folder can be made safe.
std::string MakePrivateTempFolder();

// Creates (when missing) and returns the state folder: "tarnkiller" under
// $XDG_STATE_HOME, or else under ~/.local/state, mode 0700 and owned by this
// user. Empty, with the reason in `why` when given, when no such folder can
// be made safe (a link, another user's folder, one others may write).
std::string MakePrivateStateFolder(std::string* why = nullptr);

}  // namespace tk::platform::posix
