// The registry services the engine uses: keys opened or created under one of
// two roots, and their values read, written and deleted.
//
// Key paths and value names are compared without regard to the case of ASCII
// letters, as the Windows registry does. Value data are bytes as stored; a
// string value's data end with its terminating zero byte.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tk::platform {

enum class RegistryRoot {
  kLocalMachine,  // HKEY_LOCAL_MACHINE
  kCurrentUser,   // HKEY_CURRENT_USER
};

// One open key; closed when destroyed.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // The data of value `name`; nothing when the value does not exist or its
  // data are longer than `capacity` bytes (the value then stays unread).
  virtual std::optional<std::string> QueryValue(std::string_view name, size_t capacity) = 0;
  // Writes a string value: the text followed by its terminating zero byte.
  virtual bool SetString(std::string_view name, std::string_view text) = 0;
  // False when the value does not exist or cannot be deleted.
  virtual bool DeleteValue(std::string_view name) = 0;
  // Why the last SetString or DeleteValue refused, when the registry says;
  // empty otherwise.
  virtual std::string LastRefusal() const { return {}; }
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens an existing key; null when it does not exist or cannot be opened.
  virtual std::unique_ptr<RegistryKey> OpenKey(RegistryRoot root, std::string_view path) = 0;
  // Opens a key, creating it (and its parents) when missing; null on failure.
  virtual std::unique_ptr<RegistryKey> CreateKey(RegistryRoot root, std::string_view path) = 0;
  // Why this registry must be left as it is (a file the reader does not
  // fully understand, a hive whose logs hold changes not yet written into
  // it); empty when it may be read and changed.
  virtual std::string ReadOnlyReason() { return {}; }
};

// One user's registry that a scan cleans where there is no live one to
// open: a hive of a mounted Windows disk, a Wine prefix's user.reg, a file
// given. Its current-user root is that user's key.
struct UserRegistry {
  std::string location;  // where it lives, as the user names it (a host path)
  std::string user;      // the user's folder name, when known
  Registry* registry = nullptr;
};

}  // namespace tk::platform
