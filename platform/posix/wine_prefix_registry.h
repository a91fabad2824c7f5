// The current user's registry of a Wine prefix (its user.reg).
//
// While a Wine server runs for the prefix it owns the registry and writes its
// own copy over the file later, so a change to the file would be lost: then
// every operation goes through the prefix's own Wine ("reg query", "reg add",
// "reg delete"), which the server sees. With no server running the file is
// read and changed directly (the file registry, which keeps every other byte).
#pragma once

#include <memory>
#include <string>

#include "platform/registry.h"

namespace tk::platform::posix {

std::unique_ptr<Registry> OpenWinePrefixRegistry(const std::string& prefix);

// Whether a Wine server runs for the prefix: the server holds a lock on
// server-DEV-INODE/lock (named after the prefix folder) in /tmp/.wine-UID or
// in the private folder that the prefix's file "wineserver" names.
bool WineServerRuns(const std::string& prefix);

}  // namespace tk::platform::posix
