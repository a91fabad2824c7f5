// The registry services the engine uses: keys opened or created under one of
// two roots, and their values read, written and deleted.
//
// Key paths and value names are compared without regard to the case of ASCII
// letters, as the Windows registry does. Value data are bytes as stored; a
// string value's data end with its terminating zero byte.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The registry's value types the scan tells apart.
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;

// "REG_SZ", "REG_EXPAND_SZ", "REG_BINARY", or "REG_TYPE_<number>" for any
// other type; ValueTypeOf reads these names back (nothing for another).
inline std::string ValueTypeName(uint32_t type) {
  switch (type) {
    case kRegSz: return "REG_SZ";
    case kRegExpandSz: return "REG_EXPAND_SZ";
    case kRegBinary: return "REG_BINARY";
    default: return "REG_TYPE_" + std::to_string(type);
  }
}
inline std::optional<uint32_t> ValueTypeOf(std::string_view name) {
  for (uint32_t type : {kRegSz, kRegExpandSz, kRegBinary}) {
    if (name == ValueTypeName(type)) return type;
  }
  constexpr std::string_view kOther = "REG_TYPE_";
  if (name.substr(0, kOther.size()) != kOther || name.size() == kOther.size() || name.size() > kOther.size() + 10) {
    return std::nullopt;
  }
  uint64_t type = 0;
  for (char c : name.substr(kOther.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    type = type * 10 + static_cast<uint64_t>(c - '0');
  }
  if (type > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(type);
}

// A value's name as the registry spells it, and its type.
struct ValueKind {
  std::string name;
  uint32_t type = kRegSz;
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
  // Why the last SetString, SetValueAs or DeleteValue refused, when the
  // registry says; empty otherwise.
  virtual std::string LastRefusal() const { return {}; }
  // The spelling and type of value `name`; nothing when the value does not
  // exist or the registry does not tell (then the name as asked and REG_SZ
  // stand for it).
  virtual std::optional<ValueKind> KindOf(std::string_view /*name*/) { return std::nullopt; }
  // Writes value `kind.name` with that spelling (when it is new) and type,
  // from data as QueryValue gives them (a text value's text with its
  // terminating zero, other values' bytes as stored). A registry that keeps
  // only text takes REG_SZ alone.
  virtual bool SetValueAs(const ValueKind& kind, std::string_view data) {
    if (kind.type != kRegSz) return false;
    return SetString(kind.name, data.substr(0, data.find('\0')));
  }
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
