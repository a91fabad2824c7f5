// The process token: membership of the local Administrators group and
// enabling one privilege.
#pragma once

#include "platform/security.h"

namespace tk::platform::win32 {

// True when the process token lists the built-in Administrators group (the
// group's attribute bits are not looked at).
bool IsUserAdmin();

// Enables or disables one privilege of the process token by its name
// ("SeDebugPrivilege"); true when the token was adjusted without error.
bool EnablePrivilege(const char* name, bool enable);

class Win32Security final : public Security {
 public:
  bool IsUserAdmin() override { return win32::IsUserAdmin(); }
};

}  // namespace tk::platform::win32
