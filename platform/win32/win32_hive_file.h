// A user's hive file on a Windows disk not running, as the shared offline
// hive registry reads and changes it (platform/hive): opened by handle
// without following a reparse point, read whole, written in place through
// the same handle after its identity is compared with the one read.
#pragma once

#include <memory>
#include <string>

#include "platform/hive/offline_hive_registry.h"

namespace tk::platform::win32 {

// `file`: the hive's host path.
std::unique_ptr<hive::HiveFileAccess> OpenWin32HiveFile(std::string file);

}  // namespace tk::platform::win32
