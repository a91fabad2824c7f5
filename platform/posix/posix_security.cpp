// POSIX realisation of the security queries.
#include "platform/posix/posix_security.h"

#include <unistd.h>

namespace tk::platform::posix {

bool PosixSecurity::IsUserAdmin() { return geteuid() == 0; }

}  // namespace tk::platform::posix
