// The program's registry record.
#include "app/registry_record.h"

#include <windows.h>

#include "app/update_check.h"
#include "platform/win32/unique_handle.h"

namespace tk::app {
namespace {

using platform::win32::UniqueKey;

// The Path value is read into a buffer of this size.
constexpr DWORD kValueBufferSize = 512;

std::string ReadValue(const char* name) {
  UniqueKey key;
  if (RegOpenKeyA(HKEY_LOCAL_MACHINE, kProgramKey, key.Receive()) != ERROR_SUCCESS) return {};
  char buffer[kValueBufferSize] = {};
  DWORD size = sizeof buffer;
  DWORD type = 0;
  if (RegQueryValueExA(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
      size == 0 || type != REG_SZ) {
    return {};
  }
  buffer[kValueBufferSize - 1] = '\0';  // a value stored without its terminating zero
  return std::string(buffer);
}

}  // namespace

void WriteHomePath(const std::string& path) {
  UniqueKey key;
  if (RegCreateKeyA(HKEY_LOCAL_MACHINE, kProgramKey, key.Receive()) != ERROR_SUCCESS) return;
  RegSetValueExA(key.get(), "Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                 static_cast<DWORD>(path.size() + 1));
}

std::string ReadHomePath() { return ReadValue("path"); }

std::string ReadUpdateServer() {
  std::string server = ReadValue("UpdateServer");
  if (server.rfind("https://", 0) == 0 || server.rfind("http://", 0) == 0) return server;
  return kDefaultUpdateServer;
}

}  // namespace tk::app
