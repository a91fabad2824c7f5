// Replacing a file in one rename: the new content is written to a sibling
// that takes the file's mode, owner and group, and the sibling is renamed
// over the file, so a failure leaves the whole old file.
#pragma once

#include <functional>
#include <string>

namespace tk::platform::posix {

// `fill` writes the new content into the sibling (given as an open
// descriptor and its path) and returns whether it succeeded. The file's
// folder is made (mode 0700) when missing.
bool ReplaceThroughSibling(const std::string& file, const std::function<bool(int fd, const std::string& path)>& fill);

}  // namespace tk::platform::posix
