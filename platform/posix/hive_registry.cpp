// The hive file on POSIX: opened once per operation without following a
// link, checked and read through that descriptor, written in place.
#include "platform/posix/hive_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/posix/hive_independent_check.h"
#include "platform/posix/unique_fd.h"

namespace tk::platform::posix {
namespace {

using hive::HiveFileRead;
using hive::HiveRead;

// A file whose allocated blocks fall this far below its length is sparse:
// its length says nothing about the hive it holds.
constexpr off_t kSparseFactor = 8;

// What the path names when it is not a regular file; empty when it is (or
// is gone, which opening it says).
std::string NotAFile(const std::string& file) {
  struct stat info {};
  if (lstat(file.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return {};
  if (S_ISLNK(info.st_mode)) return "a symbolic link, which is never followed";
  if (S_ISDIR(info.st_mode)) return "a folder, not a hive file";
  if (S_ISFIFO(info.st_mode)) return "a FIFO, not a hive file";
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return "a device, not a hive file";
  return "not a regular file";
}

class PosixOpenHive final : public hive::OpenHiveFile {
 public:
  explicit PosixOpenHive(UniqueFd fd) : fd_(std::move(fd)) {}

  std::string StillAsRead(uint64_t length) override {
    struct stat info {};
    if (fstat(fd_.get(), &info) != 0 || static_cast<uint64_t>(info.st_size) != length) {
      return "the file changed while it was checked";
    }
    return {};
  }
  bool WriteAt(uint64_t offset, std::span<const uint8_t> bytes) override {
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = pwrite(fd_.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  size_t ReadAt(uint64_t offset, std::span<uint8_t> out) override {
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }
  bool Truncate(uint64_t length) override { return ftruncate(fd_.get(), static_cast<off_t>(length)) == 0; }
  bool Flush() override { return fsync(fd_.get()) == 0; }

 private:
  UniqueFd fd_;
};

class PosixHiveFile final : public hive::HiveFileAccess {
 public:
  explicit PosixHiveFile(std::string file) : file_(std::move(file)) {}

  // The hive file's bytes, read through a descriptor kept open (for
  // writing when a change is meant).
  HiveRead<HiveFileRead> Read(bool write) override {
    using R = HiveRead<HiveFileRead>;
    // Nothing but a regular file is opened: opening a FIFO or a device may
    // block or act.
    if (std::string what = NotAFile(file_); !what.empty()) return R::Fail(what);
    UniqueFd fd(open(file_.c_str(), (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return R::Fail(errno == ELOOP ? "a symbolic link, which is never followed" : "it cannot be opened");
    struct stat info {};
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return R::Fail("not a regular file");
    if (static_cast<uint64_t>(info.st_size) > hive::kMaxHiveSize) {
      return R::Fail("too large: " + std::to_string(info.st_size) + " bytes, more than the 256 MiB a hive is read to");
    }
    // A file system that cannot tell holes answers with the file's end (or
    // fails): only the block count speaks then.
    const off_t hole = lseek(fd.get(), 0, SEEK_HOLE);
    const bool holes = hole >= 0 && hole < info.st_size;
    if (holes || info.st_blocks * 512 * kSparseFactor < info.st_size) {
      return R::Fail("a sparse file, whose length is not the hive's");
    }
    auto file = std::make_unique<PosixOpenHive>(std::move(fd));
    std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
    if (file->ReadAt(0, bytes) != bytes.size()) return R::Fail("it cannot be read");
    return {HiveFileRead{std::move(file), std::move(bytes)}, {}};
  }

  std::vector<std::string> Logs() override {
    std::vector<std::string> logs;
    for (const char* suffix : {".LOG1", ".LOG2", ".LOG", ".log1", ".log2", ".log"}) {
      struct stat info {};
      if (stat((file_ + suffix).c_str(), &info) == 0) logs.push_back(file_.substr(file_.find_last_of('/') + 1) + suffix);
    }
    return logs;
  }

 private:
  std::string file_;
};

// libregf in a child process, comparing the two hives by their cells.
class LibregfCheck final : public hive::HiveChecker {
 public:
  std::string Check(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                    const hive::IntendedChange& change) override {
    return CheckChangeIndependently(before, after, change.cells);
  }
};

}  // namespace

HiveRegistry::HiveRegistry(std::string file)
    : OfflineHiveRegistry(std::make_unique<PosixHiveFile>(std::move(file)), std::make_unique<LibregfCheck>()) {}

}  // namespace tk::platform::posix
