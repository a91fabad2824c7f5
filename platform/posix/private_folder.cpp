// The walk to a folder without others' links, and the private folders.
#include "platform/posix/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace tk::platform::posix {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows in one path

// Empty parts from leading, repeated or trailing slashes are dropped: "/a//b/" gives {"a","b"}.
// "." and ".." are kept as parts.
std::deque<std::string> Components(const std::string& path) {
  std::deque<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

std::string Octal(unsigned mode) {
  char text[16];
  // Only permission bits are shown, e.g. a folder with mode 040755 prints as "0755".
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

}  // namespace

UniqueFd OpenFolderWithoutLinks(const std::string& path, bool make, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return UniqueFd();
  };
  if (path.empty()) return fail("no folder given");
  // The walk starts at "/" for an absolute path, else at the working folder; every later step is
  // an openat relative to the folder reached so far.
  UniqueFd at(open(path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at.valid()) return fail("cannot open " + path + ": " + std::strerror(errno));
  std::deque<std::string> rest = Components(path);
  // Kept empty for an absolute path so that shown reads "/a", and "./a" for a relative one.
  std::string walked = path.front() == '/' ? "" : ".";  // what has been opened, for messages
  int links = 0;
  while (!rest.empty()) {
    const std::string part = std::move(rest.front());
    rest.pop_front();
    if (part == ".") continue;
    // O_NOFOLLOW makes a link at this name fail the open instead of being followed; such a failure
    // is examined below.
    UniqueFd next(openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const std::string shown = walked + "/" + part;
    // Folders are made only for ENOENT and only when make is set; otherwise a missing folder fails
    // the walk below.
    if (!next.valid() && errno == ENOENT && make) {
      // EEXIST is tolerated, since another process may make the folder in between; the reopen
      // keeps O_NOFOLLOW, so a link planted there is still caught below.
      if (mkdirat(at.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("cannot make the folder " + shown + ": " + std::strerror(errno));
      }
      next = UniqueFd(openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // The new folder's name is pushed to the disk with its parent, so that
      // what is written in it later cannot be lost with the folder.
      UniqueFd parent(openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (next.valid() && (!parent.valid() || fsync(parent.get()) != 0)) {
        return fail("cannot write the folder " + (walked.empty() ? std::string("/") : walked) + " to the disk: " +
                    std::strerror(errno));
      }
    }
    if (!next.valid()) {
      // errno is saved because fstatat overwrites it, and the message must give the open's own
      // error.
      const int openError = errno;
      struct stat link {};
      // Only a name that really is a link is followed; any other failure is reported at once, as
      // "not a folder" for ENOTDIR.
      if (fstatat(at.get(), part.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) {
        return fail(openError == ENOTDIR ? shown + " is not a folder"
                                         : "cannot open the folder " + shown + ": " + std::strerror(openError));
      }
      // Only links owned by root or this user are followed.
      if (link.st_uid != 0 && link.st_uid != geteuid()) {
        return fail(shown + " is a link made by user " + std::to_string(link.st_uid) +
                    ", not followed: name the folder it leads to");
      }
      // Counts every link followed in the whole walk, including links met inside a link's target.
      if (++links > kMaxLinks) return fail("too many links on the way to " + path);
      // One byte more than lstat reported, so a target that grew since then fills the buffer and
      // is refused.
      std::string target(static_cast<size_t>(link.st_size) + 1, '\0');
      const ssize_t n = readlinkat(at.get(), part.c_str(), target.data(), target.size());
      if (n <= 0 || static_cast<size_t>(n) >= target.size()) return fail("cannot read the link " + shown);
      target.resize(static_cast<size_t>(n));
      std::deque<std::string> parts = Components(target);
      // The target's parts go before what remains: walking /a/l/c with l leading to x/y continues
      // with x, y, c from /a.
      rest.insert(rest.begin(), parts.begin(), parts.end());
      // An absolute target restarts the walk from "/"; a relative one carries on from the folder
      // holding the link.
      if (target.front() == '/') {
        at = UniqueFd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        walked.clear();
      }
      continue;
    }
    // Moving next in closes the previous folder's descriptor; only the current folder stays open.
    at = std::move(next);
    walked = shown;
  }
  // The folder itself, open for reading so that it can be synced.
  UniqueFd folder(openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return fail("cannot open the folder " + path + ": " + std::strerror(errno));
  return folder;
}

bool MakeFolderPrivate(int folder, const std::string& shownPath, std::string* error) {
  struct stat info {};
  if (fstat(folder, &info) != 0 || !S_ISDIR(info.st_mode)) {
    if (error) *error = shownPath + " is not a folder";
    return false;
  }
  // The owner must be the effective user; root-owned or other users' folders are refused, not
  // adopted.
  if (info.st_uid != geteuid()) {
    if (error) {
      *error = "the folder " + shownPath + " belongs to user " + std::to_string(info.st_uid) + ", not to this user (" +
               std::to_string(geteuid()) + ")";
    }
    return false;
  }
  // Group or other write access is refused rather than removed, since the folder's content may
  // already have been changed.
  if ((info.st_mode & 022) != 0) {
    if (error) {
      *error = "the folder " + shownPath + " may be written by others (mode " + Octal(info.st_mode) +
               "): what is in it cannot be trusted";
    }
    return false;
  }
  // Only read and search bits are taken away, e.g. 0755 becomes 0700; a folder already at 0700 is
  // left untouched.
  if ((info.st_mode & 077) != 0 && fchmod(folder, 0700) != 0) {
    if (error) *error = "cannot restrict the folder " + shownPath + " to its owner: " + std::strerror(errno);
    return false;
  }
  return true;
}

namespace {

// "<parent>/tarnkiller/", made when missing and this user's alone; empty
// (with the reason) otherwise.
std::string EnsurePrivateFolder(const std::string& parent, std::string* why) {
  // A relative parent is refused, so a relative environment value never resolves against the
  // working folder.
  if (parent.empty() || parent.front() != '/') {
    if (why) *why = "not an absolute folder: " + parent;
    return {};
  }
  const std::string folder = parent + "/tarnkiller";
  // make is set, so a missing "tarnkiller" folder is created with mode 0700.
  UniqueFd fd = OpenFolderWithoutLinks(folder, true, why);
  if (!fd.valid() || !MakeFolderPrivate(fd.get(), folder, why)) return {};
  // The trailing slash lets callers append file names directly.
  return folder + "/";
}

}  // namespace

std::string MakePrivateTempFolder() {
  // XDG_RUNTIME_DIR is used only if lstat finds a real folder there, not a link, owned by this
  // user; any failure falls back to the next place, and the reasons are not kept.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    struct stat info {};
    if (lstat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid()) {
      std::string folder = EnsurePrivateFolder(runtime, nullptr);
      if (!folder.empty()) return folder;
    }
  }
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') {
    std::string folder = EnsurePrivateFolder(cache, nullptr);
    if (!folder.empty()) return folder;
  }
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    // HOME is the last choice, so its result is returned as is, empty when it fails.
    return EnsurePrivateFolder(std::string(home) + "/.cache", nullptr);
  }
  return {};
}

std::string MakePrivateStateFolder(std::string* why) {
  // Unlike the temporary folder, a set XDG_STATE_HOME is final: if it fails, HOME is not tried and
  // its reason is returned.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
    return EnsurePrivateFolder(state, why);
  }
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    return EnsurePrivateFolder(std::string(home) + "/.local/state", why);
  }
  if (why) *why = "no state folder: set XDG_STATE_HOME or HOME";
  return {};
}

}  // namespace tk::platform::posix
