// Append-mode files as O_APPEND descriptors; the rotation's lock is an flock
// on the file itself.
#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/posix/unique_fd.h"

namespace tk::platform {
namespace {

using posix::UniqueFd;

class PosixAppendFile final : public AppendFile {
 public:
  explicit PosixAppendFile(UniqueFd fd) : fd_(std::move(fd)) {}

  bool Append(std::span<const uint8_t> bytes) override { return WriteOnce(fd_.get(), bytes); }

  // One write() call: a record split over two would let another process's
  // record in between.
  static bool WriteOnce(int fd, std::span<const uint8_t> bytes) {
    ssize_t written;
    do {
      written = write(fd, bytes.data(), bytes.size());
    } while (written < 0 && errno == EINTR);
    return written >= 0 && static_cast<size_t>(written) == bytes.size();
  }

 private:
  UniqueFd fd_;
};

UniqueFd OpenForAppending(const std::string& path, int extraFlags, mode_t mode) {
  return UniqueFd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | extraFlags, mode));
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Renames a full file to "<file>.1" under the lock and gives a descriptor of
// the file now at the path. A process that waited for the lock while another
// rotated finds the name moved on and opens the new file instead. The lock
// is held only here: a long run holding it would keep every other from
// rotating.
UniqueFd RotateIfFull(const std::string& path, UniqueFd fd, uint64_t rotateAbove) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    int locked;
    do {
      locked = flock(fd.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) return fd;  // no lock, no rotation: keep appending
    struct stat opened {};
    struct stat named {};
    if (fstat(fd.get(), &opened) == 0 && stat(path.c_str(), &named) == 0 && !SameFile(opened, named)) {
      // Rotated away while this process waited: the file at the path is the new one.
      UniqueFd next = OpenForAppending(path, 0, 0666);
      flock(fd.get(), LOCK_UN);
      if (!next.valid()) return fd;
      fd = std::move(next);
      continue;
    }
    if (opened.st_size < 0 || static_cast<uint64_t>(opened.st_size) < rotateAbove ||
        std::rename(path.c_str(), (path + ".1").c_str()) != 0) {
      flock(fd.get(), LOCK_UN);
      return fd;
    }
    UniqueFd fresh = OpenForAppending(path, 0, 0666);
    flock(fd.get(), LOCK_UN);
    return fresh.valid() ? std::move(fresh) : std::move(fd);
  }
  return fd;
}

}  // namespace

std::unique_ptr<AppendFile> OpenAppendFile(const std::string& hostPath, uint64_t rotateAbove, std::string* error) {
  UniqueFd fd = OpenForAppending(hostPath, 0, 0666);
  if (!fd.valid()) {
    if (error) *error = "cannot open the log file " + hostPath + ": " + std::strerror(errno);
    return nullptr;
  }
  if (rotateAbove != 0) fd = RotateIfFull(hostPath, std::move(fd), rotateAbove);
  return std::make_unique<PosixAppendFile>(std::move(fd));
}

bool AppendToOwnFile(const std::string& hostPath, std::span<const uint8_t> bytes) {
  UniqueFd fd = OpenForAppending(hostPath, O_NOFOLLOW | O_NONBLOCK, 0600);
  struct stat info {};
  // Only a regular file: a FIFO or device planted under the name is never written.
  if (!fd.valid() || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return PosixAppendFile::WriteOnce(fd.get(), bytes);
}

}  // namespace tk::platform
