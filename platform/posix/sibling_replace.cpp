/*
 * Replaces a file in one step. The file's folder chain is made first, and a unique sibling is
 * created with mkstemp. The sibling takes the old file's owner and mode, the caller fills it, and
 * it is synced, closed and renamed over the file. On any failure the sibling is unlinked and the
 * old file stays whole.
 */
#include "platform/posix/sibling_replace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tk::platform::posix {
namespace {

bool MakeFolders(const std::string& folder) {
  if (folder.empty()) return true;
  struct stat info {};
  if (stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  size_t slash = folder.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(folder.substr(0, slash))) return false;
  // A folder that appears between the stat and the mkdir still counts as made.
  return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

bool ReplaceThroughSibling(const std::string& file, const std::function<bool(int fd, const std::string& path)>& fill) {
  size_t slash = file.find_last_of('/');
  if (slash == std::string::npos || !MakeFolders(file.substr(0, slash))) return false;
  std::string temp = file + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  bool ok = true;
  struct stat old {};
  if (stat(file.c_str(), &old) == 0) {
    // Only root may give a file away; anyone else's sibling is theirs already.
    if ((old.st_uid != geteuid() || old.st_gid != getegid()) && fchown(fd, old.st_uid, old.st_gid) != 0 &&
        geteuid() == 0) {
      ok = false;
    }
    ok = ok && fchmod(fd, old.st_mode & 07777) == 0;
  }
  ok = ok && fill(fd, temp) && fsync(fd) == 0;
  // Close runs even after a failure, so the descriptor is always released, and a failed close also
  // fails the replace.
  ok = close(fd) == 0 && ok;
  if (ok && rename(temp.c_str(), file.c_str()) == 0) return true;
  unlink(temp.c_str());
  return false;
}

}  // namespace tk::platform::posix
