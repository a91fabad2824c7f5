// Where the console finds the users' registries it cleans: the hives of a
// mounted Windows disk, a Wine prefix's user.reg, or one file given.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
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
// What `excluded` names is left out, as the walk leaves it out: it is asked
// with each folder on the way and each hive file, by its path as the walk
// names it ("C:\Users\alice\NTUSER.DAT" for `letter` C), and a folder it
// names is not looked into.
using ExcludedPath = std::function<bool(std::string_view path, bool isDirectory)>;
std::vector<FoundHive> FindUserHives(const std::string& driveFolder, char letter = 'C',
                                     const ExcludedPath& excluded = {});

// A registry file opened by its content: a registry export or Wine's text
// form (the file registry), or a hive (the hive registry). Null, with the
// reason in `error`, for a file in none of these forms.
std::unique_ptr<Registry> OpenRegistryFile(const std::string& file, std::string* error);

}  // namespace tk::platform::posix
