// Win32 realisation of the registry services.
#include "platform/win32/win32_registry.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/unique_handle.h"
#include "platform/win32/wide_path.h"

namespace tk::platform::win32 {
namespace {

// Any root other than kLocalMachine maps to HKEY_CURRENT_USER.
HKEY RootKey(RegistryRoot root) {
  return root == RegistryRoot::kLocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

// Owns one open key handle; each call converts names and text between UTF-8 and the wide forms
// that the W functions take.
class Win32RegistryKey final : public RegistryKey {
 public:
  explicit Win32RegistryKey(UniqueKey key) : key_(std::move(key)) {}

  // Text values come as UTF-8 (their zero terminator included); other kinds
  // as their bytes.
  std::optional<std::string> QueryValue(std::string_view name, size_t capacity) override {
    const std::wstring valueName = WideFromUtf8(name);
    DWORD type = 0;
    DWORD size = 0;
    // This first call passes no buffer, so it only learns the value's type and byte size; a
    // missing value gives nothing.
    if (RegQueryValueExW(key_.get(), valueName.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    // UTF-8 text of `capacity` bytes takes at most twice as many bytes in UTF-16.
    if (size / 2 > capacity) return std::nullopt;
    // One wide character of slack beyond the reported size; if the value grew since the first
    // call, the second call does not succeed and nothing is returned.
    std::vector<BYTE> buffer(size + sizeof(wchar_t));
    if (RegQueryValueExW(key_.get(), valueName.c_str(), nullptr, &type, buffer.data(), &size) != ERROR_SUCCESS ||
        size > buffer.size()) {
      return std::nullopt;
    }
    std::string data;
    // For example, a REG_SZ "abc" stored with its terminator is 8 bytes: that gives 4 UTF-16 units
    // and the UTF-8 "abc\0" of 4 bytes. An odd trailing byte is dropped by the division.
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
      std::wstring text(size / sizeof(wchar_t), L'\0');
      std::memcpy(text.data(), buffer.data(), text.size() * sizeof(wchar_t));
      data = Utf8FromWide(text);
    } else {
      data.assign(reinterpret_cast<const char*>(buffer.data()), size);
    }
    // The size test above is a bound taken before conversion; this test holds the converted result
    // itself to the capacity.
    if (data.size() > capacity) return std::nullopt;
    return data;
  }

  bool SetString(std::string_view name, std::string_view text) override {
    const std::wstring data = WideFromUtf8(text);
    const auto* bytes = reinterpret_cast<const BYTE*>(data.c_str());
    // The size counts the terminator: "abc" is stored as (3 + 1) * 2 = 8 bytes.
    const auto size = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    return RegSetValueExW(key_.get(), WideFromUtf8(name).c_str(), 0, REG_SZ, bytes, size) == ERROR_SUCCESS;
  }

  bool DeleteValue(std::string_view name) override {
    return RegDeleteValueW(key_.get(), WideFromUtf8(name).c_str()) == ERROR_SUCCESS;
  }

 private:
  UniqueKey key_;
};

}  // namespace

std::unique_ptr<RegistryKey> Win32Registry::OpenKey(RegistryRoot root, std::string_view path) {
  UniqueKey key;
  // RegOpenKeyW opens only an existing key, so a missing one gives nullptr; CreateKey below makes
  // the key instead.
  if (RegOpenKeyW(RootKey(root), WideFromUtf8(path).c_str(), key.Receive()) != ERROR_SUCCESS) return nullptr;
  return std::make_unique<Win32RegistryKey>(std::move(key));
}

std::unique_ptr<RegistryKey> Win32Registry::CreateKey(RegistryRoot root, std::string_view path) {
  UniqueKey key;
  if (RegCreateKeyW(RootKey(root), WideFromUtf8(path).c_str(), key.Receive()) != ERROR_SUCCESS) return nullptr;
  return std::make_unique<Win32RegistryKey>(std::move(key));
}

}  // namespace tk::platform::win32
