// The read-only mount test on POSIX.
#include "platform/read_only_volume.h"

#include <sys/statvfs.h>

namespace tk::platform {

bool OnReadOnlyVolume(const std::string& folder) {
  struct statvfs info {};
  return statvfs(folder.c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

}  // namespace tk::platform
