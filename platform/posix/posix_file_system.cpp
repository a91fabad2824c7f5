// POSIX realisation of the file services.
#include "platform/posix/posix_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "platform/posix/unique_fd.h"

namespace tk::platform::posix {
namespace {

// Whether a host name can stand in a Windows path as it is: no backslash, no
// control character and none of the characters Windows keeps out of names.
bool IsWindowsName(std::string_view name) {
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || std::string_view("\\<>:\"|?*").find(c) != std::string_view::npos) return false;
  }
  return true;
}

class PosixFile final : public File {
 public:
  explicit PosixFile(UniqueFd fd) : fd_(std::move(fd)) {}

  std::optional<uint64_t> Length() override {
    struct stat info {};
    if (fstat(fd_.get(), &info) != 0) return std::nullopt;
    return static_cast<uint64_t>(info.st_size);
  }
  size_t Read(std::span<uint8_t> out) override {
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::read(fd_.get(), out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }
  size_t Write(std::span<const uint8_t> bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }
  bool Seek(uint64_t offset) override {
    return lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
  }
  bool Truncate(uint64_t length) override { return ftruncate(fd_.get(), static_cast<off_t>(length)) == 0; }
  bool Flush() override { return fdatasync(fd_.get()) == 0; }

 private:
  UniqueFd fd_;
};

class PosixEnumeration final : public DirectoryEnumeration {
 public:
  explicit PosixEnumeration(DIR* dir) : dir_(dir) {}
  ~PosixEnumeration() override { closedir(dir_); }
  PosixEnumeration(const PosixEnumeration&) = delete;
  PosixEnumeration& operator=(const PosixEnumeration&) = delete;

  bool Next(DirEntry& entry) override {
    while (struct dirent* d = readdir(dir_)) {
      entry.name = d->d_name;
      entry.isDotEntry = entry.name == "." || entry.name == "..";
      entry.isDirectory = false;
      entry.isDirectoryLink = false;
      entry.isFileLink = false;
      entry.unusableName = false;
      if (entry.isDotEntry) {
        entry.isDirectory = true;
        return true;
      }
      unsigned char type = d->d_type;
      const bool link = type == DT_LNK;
      if (type == DT_UNKNOWN || type == DT_LNK) type = TypeByStat(d->d_name);
      switch (type) {
        case DT_DIR:
          entry.isDirectory = true;
          entry.unusableName = !IsWindowsName(entry.name);
          return true;
        case DT_REG:
          entry.isFileLink = link || (d->d_type == DT_UNKNOWN && IsLink(d->d_name));
          entry.unusableName = !IsWindowsName(entry.name);
          return true;
        case kDirectoryLink:
          entry.isDirectory = true;
          entry.isDirectoryLink = true;
          return true;
        default:
          continue;  // devices, pipes, sockets, dangling links: never opened
      }
    }
    return false;
  }

 private:
  static constexpr unsigned char kDirectoryLink = 0xFE;

  bool IsLink(const char* name) const {
    struct stat link {};
    return fstatat(dirfd(dir_), name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
  }

  unsigned char TypeByStat(const char* name) const {
    struct stat link {};
    if (fstatat(dirfd(dir_), name, &link, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    if (S_ISDIR(link.st_mode)) return DT_DIR;
    if (S_ISREG(link.st_mode)) return DT_REG;
    if (!S_ISLNK(link.st_mode)) return DT_UNKNOWN;
    struct stat target {};
    if (fstatat(dirfd(dir_), name, &target, 0) != 0) return DT_UNKNOWN;
    if (S_ISDIR(target.st_mode)) return kDirectoryLink;
    if (S_ISREG(target.st_mode)) return DT_REG;
    return DT_UNKNOWN;
  }

  DIR* dir_;
};

// A host path as a folder descriptor and a name inside it, for the *at calls.
// A path the kernel takes whole (shorter than PATH_MAX) stays as it is; a
// longer one is opened a stretch at a time, each stretch relative to the
// folder before it, so a walk reaches every depth the file system holds.
class HostRef {
 public:
  explicit HostRef(const std::string& host) {
    if (host.size() < PATH_MAX) {
      name_ = host;
      return;
    }
    std::string path = host;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t start = 0;
    const size_t last = path.find_last_of('/');
    while (last != std::string::npos && last >= start && last - start >= PATH_MAX - 1) {
      // The longest stretch that ends at a separator and fits.
      const size_t cut = path.rfind('/', start + PATH_MAX - 2);
      if (cut == std::string::npos || cut <= start) return;  // a name longer than PATH_MAX
      if (!Enter(path.substr(start, cut - start))) return;
      start = cut + 1;
    }
    if (last != std::string::npos && last >= start) {
      if ((last > start || start == 0) && !Enter(last == 0 ? "/" : path.substr(start, last - start))) return;
      start = last + 1;
    }
    name_ = path.substr(start);
  }

  bool valid() const { return !name_.empty(); }
  int dir() const { return fd_.valid() ? fd_.get() : AT_FDCWD; }
  const char* name() const { return name_.c_str(); }

 private:
  // Opens `stretch` relative to the folder reached so far.
  bool Enter(const std::string& stretch) {
    UniqueFd next(openat(dir(), stretch.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next.valid()) return false;
    fd_ = std::move(next);
    return true;
  }

  UniqueFd fd_;
  std::string name_;  // empty when the path could not be reached
};

int OpenFlags(OpenMode mode) {
  switch (mode) {
    case OpenMode::kRead: return O_RDONLY;
    case OpenMode::kReadWrite: return O_RDWR;
    case OpenMode::kWriteTruncate: return O_WRONLY | O_CREAT | O_TRUNC;
    case OpenMode::kWriteNew: return O_WRONLY | O_CREAT | O_EXCL;
  }
  return O_RDONLY;
}

bool CopyHost(const std::string& from, const std::string& to, bool overwrite) {
  const HostRef source(from);
  const HostRef target(to);
  if (!source.valid() || !target.valid()) return false;
  UniqueFd in(openat(source.dir(), source.name(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (!in.valid() || fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (overwrite ? O_TRUNC : O_EXCL);
  UniqueFd out(openat(target.dir(), target.name(), flags, (info.st_mode & 0777) | S_IWUSR));
  if (!out.valid()) return false;
  PosixFile reader(std::move(in));
  PosixFile writer(std::move(out));
  std::vector<uint8_t> chunk(1 << 16);
  for (;;) {
    size_t n = reader.Read(chunk);
    if (n == 0) return true;
    if (writer.Write(std::span<const uint8_t>(chunk.data(), n)) != n) return false;
  }
}

}  // namespace

PosixFileSystem::PosixFileSystem(DriveTable drives, std::string tempFolder, std::string stateFolder)
    : drives_(std::move(drives)), tempFolder_(std::move(tempFolder)), stateFolder_(std::move(stateFolder)) {
  if (!tempFolder_.empty() && tempFolder_.back() != '/') tempFolder_ += '/';
  if (!stateFolder_.empty() && stateFolder_.back() != '/') stateFolder_ += '/';
  // A temporary folder chosen by the caller keeps everything the scan writes together.
  if (stateFolder_.empty()) stateFolder_ = tempFolder_;
}

std::string PosixFileSystem::TempFolder() {
  if (tempFolder_.empty()) tempFolder_ = MakePrivateTempFolder();
  return tempFolder_;
}

std::string PosixFileSystem::StateFolder() {
  if (stateFolder_.empty()) stateFolder_ = MakePrivateStateFolder();
  return stateFolder_;
}

DriveType PosixFileSystem::DriveTypeOf(std::string_view root) {
  if (root.size() < 2 || root[1] != ':') return DriveType::kNoRootDir;
  auto folder = drives_.HostFolderOf(root[0]);
  if (!folder) return DriveType::kNoRootDir;
  struct stat info {};
  if (stat(std::string(*folder).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return DriveType::kNoRootDir;
  return DriveType::kFixed;
}

std::unique_ptr<DirectoryEnumeration> PosixFileSystem::Enumerate(std::string_view pattern) {
  // Every name matches "*.*" here, as on Windows; other patterns are not used.
  constexpr std::string_view kAll = "*.*";
  if (pattern.size() < kAll.size() || pattern.substr(pattern.size() - kAll.size()) != kAll) return nullptr;
  auto host = drives_.ToHost(pattern.substr(0, pattern.size() - kAll.size()));
  if (!host) return nullptr;
  const HostRef folder(*host);
  if (!folder.valid()) return nullptr;
  UniqueFd fd(openat(folder.dir(), folder.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return nullptr;
  DIR* dir = fdopendir(fd.get());
  if (dir == nullptr) return nullptr;
  fd.Release();  // the listing owns it now
  return std::make_unique<PosixEnumeration>(dir);
}

std::unique_ptr<File> PosixFileSystem::Open(std::string_view path, OpenMode mode) {
  auto host = drives_.ToHost(path);
  if (!host) return nullptr;
  const HostRef file(*host);
  if (!file.valid()) return nullptr;
  // O_NONBLOCK keeps a planted FIFO from hanging the scan; only regular files
  // are used. A file is never written through a symbolic link, which could
  // name a file outside the walked folders.
  const int noFollow = mode == OpenMode::kRead ? 0 : O_NOFOLLOW;
  UniqueFd fd(openat(file.dir(), file.name(), OpenFlags(mode) | O_CLOEXEC | O_NONBLOCK | noFollow, 0644));
  struct stat info {};
  if (!fd.valid() || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return nullptr;
  return std::make_unique<PosixFile>(std::move(fd));
}

bool PosixFileSystem::SetNormalAttributes(std::string_view path) {
  auto host = drives_.ToHost(path);
  if (!host) return false;
  const HostRef file(*host);
  struct stat info {};
  // No following: the mode of a link's target is never changed through the link.
  if (!file.valid() || fstatat(file.dir(), file.name(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
    return false;
  }
  if (info.st_mode & S_IWUSR) return true;
  return fchmodat(file.dir(), file.name(), (info.st_mode & 07777) | S_IWUSR, 0) == 0;
}

bool PosixFileSystem::CopyMetadata(std::string_view from, std::string_view to) {
  auto hostFrom = drives_.ToHost(from);
  auto hostTo = drives_.ToHost(to);
  if (!hostFrom || !hostTo) return false;
  struct stat source {};
  if (stat(hostFrom->c_str(), &source) != 0) return false;
  UniqueFd target(open(hostTo->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat current {};
  if (!target.valid() || fstat(target.get(), &current) != 0 || !S_ISREG(current.st_mode)) return false;
  // The owner first: changing it clears the set-user and set-group bits.
  if (current.st_uid != source.st_uid || current.st_gid != source.st_gid) {
    const uid_t owner = current.st_uid != source.st_uid ? source.st_uid : static_cast<uid_t>(-1);
    const gid_t group = current.st_gid != source.st_gid ? source.st_gid : static_cast<gid_t>(-1);
    if (fchown(target.get(), owner, group) != 0) return false;
  }
  return fchmod(target.get(), source.st_mode & 07777) == 0;
}

bool PosixFileSystem::Remove(std::string_view path) {
  auto host = drives_.ToHost(path);
  if (!host) return false;
  const HostRef file(*host);
  return file.valid() && unlinkat(file.dir(), file.name(), 0) == 0;
}

bool PosixFileSystem::Copy(std::string_view from, std::string_view to, bool overwrite) {
  auto hostFrom = drives_.ToHost(from);
  auto hostTo = drives_.ToHost(to);
  return hostFrom && hostTo && CopyHost(*hostFrom, *hostTo, overwrite);
}

bool PosixFileSystem::Move(std::string_view from, std::string_view to) {
  auto hostFrom = drives_.ToHost(from);
  auto hostTo = drives_.ToHost(to);
  if (!hostFrom || !hostTo) return false;
  const HostRef source(*hostFrom);
  const HostRef target(*hostTo);
  if (!source.valid() || !target.valid()) return false;
  if (renameat2(source.dir(), source.name(), target.dir(), target.name(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EXDEV) return false;
  // Across file systems a move is a copy that never overwrites, then a delete.
  if (!CopyHost(*hostFrom, *hostTo, false)) {
    unlinkat(target.dir(), target.name(), 0);
    return false;
  }
  return unlinkat(source.dir(), source.name(), 0) == 0;
}

bool PosixFileSystem::Replace(std::string_view from, std::string_view to) {
  auto hostFrom = drives_.ToHost(from);
  auto hostTo = drives_.ToHost(to);
  if (!hostFrom || !hostTo) return false;
  const HostRef source(*hostFrom);
  const HostRef target(*hostTo);
  return source.valid() && target.valid() && renameat(source.dir(), source.name(), target.dir(), target.name()) == 0;
}

bool PosixFileSystem::Exists(std::string_view path) {
  auto host = drives_.ToHost(path);
  if (!host) return false;
  const HostRef file(*host);
  struct stat info {};
  return file.valid() && fstatat(file.dir(), file.name(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string PosixFileSystem::DisplayPath(std::string_view path) {
  auto host = drives_.ToHost(path);
  return host ? *host : std::string(path);
}

}  // namespace tk::platform::posix
