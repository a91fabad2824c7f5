// A user's registry hive of a Windows disk mounted on this host, read and
// changed as the shared offline hive registry does (platform/hive), through
// a descriptor: the file is read whole (a regular file of at most 256 MiB,
// not sparse, never through a symbolic link), and a change is written in
// place (which keeps the file's owner, mode, links, an NTFS mount's
// security and attributes) only after libregf, in a child process, has
// found exactly the intended change.
#pragma once

#include <string>

#include "platform/hive/offline_hive_registry.h"

namespace tk::platform::posix {

class HiveRegistry final : public hive::OfflineHiveRegistry {
 public:
  explicit HiveRegistry(std::string file);
};

using hive::LooksLikeHive;

}  // namespace tk::platform::posix
