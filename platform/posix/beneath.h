// Opening paths beneath a folder without following any link.
//
// A scan running as root acts on folders that other users can write. A
// folder on a path swapped for a symbolic link between the scan's look and
// its change would otherwise send the change anywhere on the machine. Every
// path below a drive's folder is therefore resolved here, in one step, by
// the kernel (openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS), or where
// that call is missing component by component with O_NOFOLLOW: a link on any
// component, the last one included, fails the open with ELOOP or ENOTDIR.
// What is opened is then acted on through its descriptor, or through its
// folder's descriptor and its name.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/posix/unique_fd.h"

namespace tk::platform::posix {

enum class BeneathMethod { kOpenat2, kComponentWalk };

// How this kernel resolves: probed once.
BeneathMethod ActiveBeneathMethod();
// "openat2 (links refused by the kernel)" or "component walk (openat2 missing)",
// for --version.
const char* BeneathMethodText();

// Opens `relative` ("a/b/c": no leading separator, no "." or ".." component;
// empty for the folder itself) beneath the folder `root`, with openat's
// `flags` (O_CLOEXEC is added) and, for O_CREAT, `mode`. A symbolic link on
// any component fails the open. Paths longer than the kernel takes at once
// are opened a stretch at a time. -1 with errno on failure.
int OpenBeneath(int root, std::string_view relative, int flags, mode_t mode = 0);
// As OpenBeneath, by the method given (tests take both).
int OpenBeneathWith(BeneathMethod method, int root, std::string_view relative, int flags, mode_t mode = 0);

// The folder that holds `relative` (opened O_PATH) and the entry's name in it,
// for the *at calls; nothing (errno set) when the folder cannot be reached
// without a link or `relative` names the folder itself.
struct ParentRef {
  UniqueFd folder;
  std::string name;
};
std::optional<ParentRef> OpenParentBeneath(int root, std::string_view relative);

}  // namespace tk::platform::posix
