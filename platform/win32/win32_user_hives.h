// The users' hives of a Windows disk given to the Windows console as a
// folder (a disk taken from another machine), and the registries that clean
// them. The POSIX console finds them the same way (platform/posix/
// user_registries.h); the two finders are kept apart for now.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace tk::platform::win32 {

// A user hive found on a drive folder: its host path and the user's folder name.
struct FoundHive {
  std::string file;
  std::string user;
};

// Users\*\NTUSER.DAT and Documents and Settings\*\NTUSER.DAT (the default
// user's among them) and Windows\System32\config\DEFAULT, names matched
// without regard to case; folders that are reparse points (junctions,
// links) are not entered. A hive's name on anything but a plain file (a
// reparse point, a folder) is found too: its registry then says why it is
// not read.
// What `excluded` names is left out, as the walk leaves it out: it is asked
// with each folder on the way and each hive file, by its path as the walk
// names it (`walkedFolder` standing for `driveFolder`: "X:\" for a mapped
// letter, the folder itself for a folder walked as itself), and a folder it
// names is not looked into.
using ExcludedPath = std::function<bool(std::string_view path, bool isDirectory)>;
std::vector<FoundHive> FindUserHives(const std::string& driveFolder, const std::string& walkedFolder = {},
                                     const ExcludedPath& excluded = {});

// Whether `folder` holds the running Windows (its Windows folder is the
// system's own): that system's hives are live, cleaned through its
// registry and never as files.
bool HoldsRunningWindows(const std::string& folder);

// The registry of a hive file, changed only after the system's offline-hive
// reader has proven the change; `workFolder` takes the reader's private
// copies.
std::unique_ptr<Registry> OpenOfflineHive(const std::string& file, const std::string& workFolder);

}  // namespace tk::platform::win32
