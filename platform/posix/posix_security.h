// The rights of the running user on a POSIX host.
#pragma once

#include "platform/security.h"

namespace tk::platform::posix {

class PosixSecurity final : public Security {
 public:
  // The effective user is root.
  bool IsUserAdmin() override;
};

}  // namespace tk::platform::posix
