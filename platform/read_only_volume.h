// Whether a folder lies on a file system mounted read-only, so that a
// preview can say up front that its changes would fail there.
#pragma once

#include <string>

namespace tk::platform {

// True when the file system holding `folder` (a host path, or a drive root
// "C:\" on Windows) is mounted read-only (POSIX ST_RDONLY; Windows
// FILE_READ_ONLY_VOLUME). False when it is writable or cannot be asked.
bool OnReadOnlyVolume(const std::string& folder);

}  // namespace tk::platform
