// Win32 realisation of the token queries and the privilege adjustment.
#include "platform/win32/win32_security.h"

#include <windows.h>

#include "platform/win32/unique_handle.h"

namespace tk::platform::win32 {
namespace {

struct SidTraits {
  using Handle = PSID;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle sid) { FreeSid(sid); }
};

}  // namespace

// The system's own membership test: a deny-only or disabled Administrators
// group (a filtered token under UAC) does not count, and no group list has
// to fit a buffer of ours.
bool IsTokenAdmin(HANDLE token) {
  SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
  UniqueHandle<SidTraits> administrators;
  if (!AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                0, 0, administrators.Receive())) {
    return false;
  }
  BOOL member = FALSE;
  return CheckTokenMembership(token, administrators.get(), &member) && member;
}

bool IsUserAdmin() { return IsTokenAdmin(nullptr); }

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
