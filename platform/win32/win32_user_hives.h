// The users' hives of a Windows disk given to the Windows console as a
// folder (a disk taken from another machine), and the registries that clean
// them. The POSIX console finds them the same way (platform/posix/
// user_registries.h); the two finders are kept apart for now.
#pragma once

#include <memory>
#include <string>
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
std::vector<FoundHive> FindUserHives(const std::string& driveFolder);

// Whether `folder` holds the running Windows (its Windows folder is the
// system's own): that system's hives are live, cleaned through its
// registry and never as files.
bool HoldsRunningWindows(const std::string& folder);

// The registry of a hive file, changed only after the system's offline-hive
// reader has proven the change; `workFolder` takes the reader's private
// copies.
std::unique_ptr<Registry> OpenOfflineHive(const std::string& file, const std::string& workFolder);

}  // namespace tk::platform::win32
