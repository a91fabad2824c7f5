// A user's registry hive of a Windows disk (NTUSER.DAT, the default user's
// DEFAULT), read and changed through the hive library: its root is the
// user's key (HKEY_CURRENT_USER when that user logs on).
//
// The hive is opened for every operation and opened for writing only for a
// change, which is committed to a sibling that is renamed over the hive (with
// its mode and owner), so a failure leaves the old hive whole. A hive whose
// transaction logs hold changes not yet written into it is never written.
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
