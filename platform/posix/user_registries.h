// Where the console finds the users' registries it cleans: the hives of a
// mounted Windows disk, a Wine prefix's user.reg, or one file given.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry.h"

namespace tk::platform::posix {

// A user hive found on a drive: its host path and the user's folder name.
struct FoundHive {
  std::string file;
  std::string user;
};

// Users\*\NTUSER.DAT and Documents and Settings\*\NTUSER.DAT (the default
// user's among them) and Windows\System32\config\DEFAULT, names matched
// without regard to case as Windows does; symbolic links are not followed.
// A hive's name on anything but a regular file is found too: its registry
// then says why it is not read. So is a profile folder (or the folder of
// profiles) that is a symbolic link leading off the disk, in the place of
// its hive.
std::vector<FoundHive> FindUserHives(const std::string& driveFolder);

// A registry file opened by its content: a registry export or Wine's text
// form (the file registry), or a hive (the hive registry). Null, with the
// reason in `error`, for a file in none of these forms.
std::unique_ptr<Registry> OpenRegistryFile(const std::string& file, std::string* error);

}  // namespace tk::platform::posix
