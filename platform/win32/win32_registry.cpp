// Win32 realisation of the registry services.
#include "platform/win32/win32_registry.h"

#include <windows.h>

#include <string>

#include "platform/win32/unique_handle.h"

namespace tk::platform::win32 {
namespace {

HKEY RootKey(RegistryRoot root) {
  return root == RegistryRoot::kLocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

class Win32RegistryKey final : public RegistryKey {
 public:
  explicit Win32RegistryKey(UniqueKey key) : key_(std::move(key)) {}

  std::optional<std::string> QueryValue(std::string_view name, size_t capacity) override {
    const std::string valueName(name);
    if (capacity > MAXDWORD) capacity = MAXDWORD;
    std::string data(capacity, '\0');
    DWORD size = static_cast<DWORD>(capacity);
    DWORD type = 0;
    // With no room at all the call would only measure; a value with data then
    // does not fit.
    BYTE* buffer = capacity == 0 ? nullptr : reinterpret_cast<BYTE*>(data.data());
    if (RegQueryValueExA(key_.get(), valueName.c_str(), nullptr, &type, buffer, &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    if (size > capacity) return std::nullopt;
    data.resize(size);
    return data;
  }

  bool SetString(std::string_view name, std::string_view text) override {
    const std::string valueName(name);
    const std::string data(text);
    return RegSetValueExA(key_.get(), valueName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>(data.size() + 1)) == ERROR_SUCCESS;
  }

  bool DeleteValue(std::string_view name) override {
    const std::string valueName(name);
    return RegDeleteValueA(key_.get(), valueName.c_str()) == ERROR_SUCCESS;
  }

 private:
  UniqueKey key_;
};

}  // namespace

std::unique_ptr<RegistryKey> Win32Registry::OpenKey(RegistryRoot root, std::string_view path) {
  const std::string keyPath(path);
  UniqueKey key;
  if (RegOpenKeyA(RootKey(root), keyPath.c_str(), key.Receive()) != ERROR_SUCCESS) return nullptr;
  return std::make_unique<Win32RegistryKey>(std::move(key));
}

std::unique_ptr<RegistryKey> Win32Registry::CreateKey(RegistryRoot root, std::string_view path) {
  const std::string keyPath(path);
  UniqueKey key;
  if (RegCreateKeyA(RootKey(root), keyPath.c_str(), key.Receive()) != ERROR_SUCCESS) return nullptr;
  return std::make_unique<Win32RegistryKey>(std::move(key));
}

}  // namespace tk::platform::win32
