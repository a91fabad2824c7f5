// What the program may learn about the rights it runs with.
#pragma once

namespace tk::platform {

class Security {
 public:
  virtual ~Security() = default;
  // True when the user running the program is an administrator.
  virtual bool IsUserAdmin() = 0;
};

}  // namespace tk::platform
