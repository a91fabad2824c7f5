// Beneath-a-folder path resolution without links.
#include "platform/posix/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace tk::platform::posix {
namespace {

// Calls openat2 by system call number; the RESOLVE flags make the kernel refuse any path that
// leaves `root` and any symbolic or magic link on it. The mode is passed only with O_CREAT or
// O_TMPFILE, since openat2 rejects a nonzero mode otherwise. EINTR is retried; any other failure
// returns -1 with errno set.
int Openat2(int root, const char* path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = syscall(SYS_openat2, root, path, &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

// Tries a harmless O_PATH open of the current folder. Only ENOSYS or EPERM selects the component
// walk; any other failure still keeps openat2.
BeneathMethod Probe() {
  const int fd = Openat2(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd >= 0) {
    close(fd);
    return BeneathMethod::kOpenat2;
  }
  // Missing from the kernel, or kept out by a system-call filter.
  return errno == ENOSYS || errno == EPERM ? BeneathMethod::kComponentWalk : BeneathMethod::kOpenat2;
}

// One component after another, each a real folder opened without following
// it; the last one opened with the caller's flags and O_NOFOLLOW.
int WalkOpen(int root, std::string_view relative, int flags, mode_t mode) {
  // `held` keeps the last folder's descriptor open while `at` refers to it; moving a new one in
  // closes the previous folder.
  UniqueFd held;
  int at = root;
  size_t start = 0;
  for (;;) {
    const size_t slash = relative.find('/', start);
    std::string part(relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    // A "." or ".." component fails with EXDEV, so the walk never steps back out of `root`.
    if (part == "." || part == "..") {
      errno = EXDEV;
      return -1;
    }
    // The last component; an empty one (a trailing slash, or an empty path) opens the folder
    // reached so far as ".".
    if (slash == std::string_view::npos) {
      if (part.empty()) part = ".";
      return openat(at, part.c_str(), flags | O_NOFOLLOW, mode);
    }
    // Empty components from doubled slashes are skipped; each folder is opened O_NOFOLLOW, so a
    // link in its place fails the open.
    if (!part.empty()) {
      UniqueFd next(openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.valid()) return -1;
      held = std::move(next);
      at = held.get();
    }
    start = slash + 1;
  }
}

int OpenStretch(BeneathMethod method, int root, std::string_view relative, int flags, mode_t mode) {
  if (method == BeneathMethod::kComponentWalk) return WalkOpen(root, relative, flags, mode);
  // openat2 takes no empty path, so the folder itself is asked for as ".".
  const std::string path = relative.empty() ? std::string(".") : std::string(relative);
  return Openat2(root, path.c_str(), flags, mode);
}

}  // namespace

BeneathMethod ActiveBeneathMethod() {
  // A function-local static: the probe runs on the first call only, and its result is kept for the
  // rest of the run.
  static const BeneathMethod method = Probe();
  return method;
}

const char* BeneathMethodText() {
  return ActiveBeneathMethod() == BeneathMethod::kOpenat2 ? "openat2 (links refused by the kernel)"
                                                           : "component walk (openat2 missing)";
}

int OpenBeneathWith(BeneathMethod method, int root, std::string_view relative, int flags, mode_t mode) {
  flags |= O_CLOEXEC;
  // The kernel takes a path of up to PATH_MAX bytes; a longer one is opened a
  // stretch at a time, each stretch ending at a separator, beneath the last.
  UniqueFd held;
  int at = root;
  // For example, with PATH_MAX 4096, a 5000-byte path whose last '/' within the first 4095 bytes
  // is at 4000 opens its first 4000 bytes as a folder and continues with the remaining 999. No
  // separator in reach, or one only at the start, gives ENAMETOOLONG.
  while (relative.size() >= PATH_MAX - 1) {
    const size_t cut = relative.rfind('/', PATH_MAX - 2);
    if (cut == std::string_view::npos || cut == 0) {
      errno = ENAMETOOLONG;
      return -1;
    }
    UniqueFd next(OpenStretch(method, at, relative.substr(0, cut), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    if (!next.valid()) return -1;
    held = std::move(next);
    at = held.get();
    relative.remove_prefix(cut + 1);
  }
  return OpenStretch(method, at, relative, flags, mode);
}

int OpenBeneath(int root, std::string_view relative, int flags, mode_t mode) {
  return OpenBeneathWith(ActiveBeneathMethod(), root, relative, flags, mode);
}

std::optional<ParentRef> OpenParentBeneath(int root, std::string_view relative) {
  while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
  const size_t slash = relative.rfind('/');
  ParentRef ref;
  ref.name = std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
  if (ref.name.empty() || ref.name == "." || ref.name == "..") {
    errno = EINVAL;
    return std::nullopt;
  }
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  ref.folder = UniqueFd(OpenBeneath(root, folder, O_PATH | O_DIRECTORY));
  if (!ref.folder.valid()) return std::nullopt;
  return ref;
}

}  // namespace tk::platform::posix
