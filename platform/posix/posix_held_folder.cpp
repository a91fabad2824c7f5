// Held folders through their descriptor: openat, renameat2, unlinkat, flock.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "platform/held_folder.h"
#include "platform/posix/private_folder.h"
#include "platform/posix/unique_fd.h"

#ifndef RENAME_NOREPLACE
// Supplied when the headers lack it, so RenameNoReplace can still pass the flag to the system
// call.
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace tk::platform {
namespace {

// Handles are kept as intptr_t; this narrows one back to the descriptor the calls take.
int Fd(intptr_t handle) { return static_cast<int>(handle); }

// renameat2 through its system call (older C libraries lack the wrapper).
int RenameNoReplace(int folder, const char* from, const char* to) {
#ifdef SYS_renameat2
  // The held folder is both source and target folder, so the rename never leaves it.
  return static_cast<int>(syscall(SYS_renameat2, folder, from, folder, to, RENAME_NOREPLACE));
#else
  // ENOSYS sends Rename to its hard-link fallback.
  errno = ENOSYS;
  return -1;
#endif
}

// The HeldFile takes the descriptor at once, so it is closed on every failing return: when fstat
// fails, or when the name is a FIFO, device or folder. A negative descriptor from a failed openat
// gives nullopt.
std::optional<HeldFile> RegularFile(int fd) {
  if (fd < 0) return std::nullopt;
  HeldFile file(fd);
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return file;
}

}  // namespace

std::optional<FileOwnership> OwnershipOfPath(const std::filesystem::path& path) {
  struct stat info {};
  // lstat describes a link itself, never the file it points to.
  if (lstat(path.c_str(), &info) != 0) return std::nullopt;
  return FileOwnership{info.st_uid, info.st_gid, static_cast<uint32_t>(info.st_mode & 07777)};
}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first. `other` is left at kNone so its destructor
    // closes nothing.
    if (handle_ != kNone) close(Fd(handle_));
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

HeldFile::~HeldFile() {
  if (handle_ != kNone) close(Fd(handle_));
}

std::optional<size_t> HeldFile::Read(std::span<uint8_t> out) {
  // Reads until `out` is full or the file ends, so a short count means end of file. Only an error
  // other than EINTR gives nullopt.
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(Fd(handle_), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool HeldFile::Write(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(Fd(handle_), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure rather than looping forever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool HeldFile::Sync() { return fsync(Fd(handle_)) == 0; }

std::optional<uint64_t> HeldFile::Size() {
  struct stat info {};
  if (fstat(Fd(handle_), &info) != 0) return std::nullopt;
  return static_cast<uint64_t>(info.st_size);
}

std::optional<uint8_t> HeldFile::LastByte() {
  auto size = Size();
  uint8_t byte = 0;
  // pread reads at an offset without moving the file position; a size of 10 reads offset 9. An
  // empty file gives nullopt.
  if (!size || *size == 0 || pread(Fd(handle_), &byte, 1, static_cast<off_t>(*size - 1)) != 1) return std::nullopt;
  return byte;
}

bool HeldFile::SetOwner(uint32_t user, uint32_t group) {
  return fchown(Fd(handle_), static_cast<uid_t>(user), static_cast<gid_t>(group)) == 0;
}

bool HeldFile::SetMode(uint32_t mode) { return fchmod(Fd(handle_), static_cast<mode_t>(mode & 07777)) == 0; }

void HeldFolder::Close() {
  // Closing the lock file's descriptor releases its flock.
  if (lockHandle_ >= 0) close(Fd(lockHandle_));  // the lock goes with it
  if (handle_ >= 0) close(Fd(handle_));
  // Both handles are set to -1 so a second Close does nothing.
  lockHandle_ = handle_ = -1;
}

std::optional<HeldFolder> HeldFolder::OpenPrivate(const std::filesystem::path& folder, std::string* error) {
  posix::UniqueFd fd = posix::OpenFolderWithoutLinks(folder.string(), true, error);
  // The folder is created when missing, then made private through the same descriptor.
  if (!fd.valid() || !posix::MakeFolderPrivate(fd.get(), folder.string(), error)) return std::nullopt;
  return HeldFolder(folder, fd.Release());
}

std::optional<HeldFolder> HeldFolder::OpenWithoutLinks(const std::filesystem::path& folder, bool make,
                                                       std::string* error) {
  posix::UniqueFd fd = posix::OpenFolderWithoutLinks(folder.string(), make, error);
  if (!fd.valid()) return std::nullopt;
  return HeldFolder(folder, fd.Release());
}

bool HeldFolder::Lock(const std::string& name, std::chrono::milliseconds wait, std::string* error) {
  // The lock file is created owner-only and never opened through a link.
  posix::UniqueFd fd(openat(Fd(handle_), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (error) *error = "cannot open the lock file " + (path_ / name).string();
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  // A non-blocking try is repeated every 50 ms until `wait` runs out; with a wait of zero, one
  // failed try answers at once.
  while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Any error other than EWOULDBLOCK or EINTR ends the wait at once.
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= until) {
      if (error) *error = "another run holds " + path_.string() + " (its lock file " + name + ")";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A lock this folder already held is given up when its descriptor is closed.
  if (lockHandle_ >= 0) close(Fd(lockHandle_));
  lockHandle_ = fd.Release();
  return true;
}

std::optional<HeldFile> HeldFolder::CreateNew(const std::string& name) {
  // O_EXCL fails on any existing entry, a link included, so no existing file is ever opened here.
  return RegularFile(
      openat(Fd(handle_), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

std::optional<HeldFile> HeldFolder::OpenRead(const std::string& name) {
  // O_NONBLOCK keeps a FIFO under the name from stalling the open; RegularFile then rejects it.
  return RegularFile(openat(Fd(handle_), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

std::optional<HeldFile> HeldFolder::OpenAppend(const std::string& name) {
  return RegularFile(
      openat(Fd(handle_), name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
}

HeldFolder::RenameResult HeldFolder::Rename(const std::string& from, const std::string& to, bool replace) {
  const int folder = Fd(handle_);
  // With `replace`, a plain renameat overwrites whatever is at `to`.
  if (replace) return renameat(folder, from.c_str(), folder, to.c_str()) == 0 ? RenameResult::kDone
                                                                              : RenameResult::kFailed;
  if (RenameNoReplace(folder, from.c_str(), to.c_str()) == 0) return RenameResult::kDone;
  if (errno == EEXIST) return RenameResult::kTargetExists;
  // EINVAL or ENOSYS is taken as a file system or kernel without the no-replace flag.
  if (errno != EINVAL && errno != ENOSYS) return RenameResult::kFailed;
  // A file system without the flag: a hard link never replaces either.
  if (linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) {
    return errno == EEXIST ? RenameResult::kTargetExists : RenameResult::kFailed;
  }
  // If this unlink fails the file stays under both names, and kDone is still returned.
  unlinkat(folder, from.c_str(), 0);
  return RenameResult::kDone;
}

bool HeldFolder::Remove(const std::string& name) { return unlinkat(Fd(handle_), name.c_str(), 0) == 0; }

bool HeldFolder::Exists(const std::string& name) {
  struct stat info {};
  return fstatat(Fd(handle_), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<FileOwnership> HeldFolder::OwnershipOf(const std::string& name) {
  struct stat info {};
  if (fstatat(Fd(handle_), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return FileOwnership{info.st_uid, info.st_gid, static_cast<uint32_t>(info.st_mode & 07777)};
}

std::vector<std::string> HeldFolder::FileNames() {
  std::vector<std::string> names;
  // A separate descriptor of the folder is opened because fdopendir takes ownership of it, and
  // closedir closes it; handle_ stays open.
  const int fd = openat(Fd(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return names;
  }
  while (struct dirent* entry = readdir(dir)) {
    struct stat info {};
    // Only regular files are listed; links, folders and other entries are skipped.
    if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
      names.emplace_back(entry->d_name);
    }
  }
  closedir(dir);
  return names;
}

// fsync on the folder pushes its entries, renames and new files, to the disk.
bool HeldFolder::Sync() { return fsync(Fd(handle_)) == 0; }

}  // namespace tk::platform
