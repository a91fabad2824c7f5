// The program's registry record.
#include "app/registry_record.h"

#include <windows.h>

#include "app/update_check.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide_path.h"

namespace tk::app {
namespace {

using platform::win32::UniqueKey;

// The Path value is read into a buffer of this many characters.
constexpr DWORD kValueBufferSize = 512;

// The registry keeps text in UTF-16, so a path in any script comes back whole.
std::string ReadValue(const wchar_t* name) {
  UniqueKey key;
  if (RegOpenKeyW(HKEY_LOCAL_MACHINE, platform::win32::WideFromUtf8(kProgramKey).c_str(), key.Receive()) !=
      ERROR_SUCCESS) {
    return {};
  }
  wchar_t buffer[kValueBufferSize] = {};
  DWORD size = sizeof buffer;
  DWORD type = 0;
  if (RegQueryValueExW(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
      size == 0 || type != REG_SZ) {
    return {};
  }
  buffer[kValueBufferSize - 1] = L'\0';  // a value stored without its terminating zero
  return platform::win32::Utf8FromWide(buffer);
}

}  // namespace

void WriteHomePath(const std::string& path) {
  UniqueKey key;
  if (RegCreateKeyW(HKEY_LOCAL_MACHINE, platform::win32::WideFromUtf8(kProgramKey).c_str(), key.Receive()) !=
      ERROR_SUCCESS) {
    return;
  }
  const std::wstring wide = platform::win32::WideFromUtf8(path);
  RegSetValueExW(key.get(), L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                 static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
}

std::string ReadHomePath() { return ReadValue(L"path"); }

std::string ReadUpdateServer() {
  std::string server = ReadValue(L"UpdateServer");
  if (server.rfind("https://", 0) == 0 || server.rfind("http://", 0) == 0) return server;
  return kDefaultUpdateServer;
}

}  // namespace tk::app
