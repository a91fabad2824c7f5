// A user's registry hive of a Windows disk (NTUSER.DAT, the default user's
// DEFAULT): its root is the user's key (HKEY_CURRENT_USER when that user
// logs on).
//
// The hive is read whole for every operation (a regular file of at most
// 256 MiB, not sparse, never through a symbolic link) and must read whole:
// a list, name or data that cannot be read anywhere makes it read-only with
// the reason, never "absent". A change is made in place in the file (which
// keeps its identity: owner, mode, links, an NTFS mount's security and
// attributes), only after a second reader has read the changed hive and
// found exactly the intended change; otherwise the file is left as it was.
// A hive whose transaction logs hold changes not yet written into it is
// never written. Keys are never added.
#pragma once

#include <string>

#include "platform/registry.h"

namespace tk::platform::posix {

class HiveRegistry final : public Registry {
 public:
  explicit HiveRegistry(std::string file);

  // Only the current-user root exists in a user's hive.
  std::unique_ptr<RegistryKey> OpenKey(RegistryRoot root, std::string_view path) override;
  std::unique_ptr<RegistryKey> CreateKey(RegistryRoot root, std::string_view path) override;
  std::string ReadOnlyReason() override;

 private:
  std::string file_;
};

// Whether `bytes` begin like a hive ("regf").
bool LooksLikeHive(std::string_view bytes);

}  // namespace tk::platform::posix
