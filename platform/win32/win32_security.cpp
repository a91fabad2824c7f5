// Win32 realisation of the token queries and the privilege adjustment.
#include "platform/win32/win32_security.h"

#include <windows.h>

#include <cstdint>
#include <cstring>

#include "platform/win32/unique_handle.h"

namespace tk::platform::win32 {
namespace {

// The group list is read into a buffer of this size; a longer list fails.
constexpr DWORD kGroupBufferSize = 1024;

struct SidTraits {
  using Handle = PSID;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle sid) { FreeSid(sid); }
};

}  // namespace

bool IsUserAdmin() {
  UniqueKernelHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Receive())) return false;
  alignas(TOKEN_GROUPS) uint8_t buffer[kGroupBufferSize];
  DWORD needed = 0;
  if (!GetTokenInformation(token.get(), TokenGroups, buffer, sizeof buffer, &needed)) return false;
  token.Reset();

  SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
  UniqueHandle<SidTraits> administrators;
  if (!AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                0, 0, administrators.Receive())) {
    return false;
  }
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer);
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    if (EqualSid(administrators.get(), groups->Groups[i].Sid)) return true;
  }
  return false;
}

bool EnablePrivilege(const char* name, bool enable) {
  UniqueKernelHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.Receive())) return false;
  LUID luid{};
  if (!LookupPrivilegeValueA(nullptr, name, &luid)) return false;

  // First ask for the entry's previous state, then set it from that state.
  TOKEN_PRIVILEGES request{};
  request.PrivilegeCount = 1;
  request.Privileges[0].Luid = luid;
  request.Privileges[0].Attributes = 0;
  TOKEN_PRIVILEGES previous{};
  DWORD previousSize = sizeof previous;
  SetLastError(ERROR_SUCCESS);
  AdjustTokenPrivileges(token.get(), FALSE, &request, sizeof request, &previous, &previousSize);
  if (GetLastError() != ERROR_SUCCESS) return false;

  previous.PrivilegeCount = 1;
  previous.Privileges[0].Luid = luid;
  previous.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
  SetLastError(ERROR_SUCCESS);
  AdjustTokenPrivileges(token.get(), FALSE, &previous, 0, nullptr, nullptr);
  return GetLastError() == ERROR_SUCCESS;
}

}  // namespace tk::platform::win32
