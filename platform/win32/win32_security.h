// The process token: membership of the local Administrators group and
// enabling one privilege.
#pragma once

#include <windows.h>

#include "platform/security.h"

namespace tk::platform::win32 {

// True when the built-in Administrators group is enabled in `token`, an
// impersonation token, or with null in the calling thread's own token.
bool IsTokenAdmin(HANDLE token);
// True when this process runs with the rights of an administrator.
bool IsUserAdmin();

// Enables or disables one privilege of the process token by its name
// ("SeDebugPrivilege"); true when the token was adjusted without error.
bool EnablePrivilege(const char* name, bool enable);

class Win32Security final : public Security {
 public:
  bool IsUserAdmin() override { return win32::IsUserAdmin(); }
};

}  // namespace tk::platform::win32
