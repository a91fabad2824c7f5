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

#include "platform/failure_cause.h"
#include "platform/posix/beneath.h"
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

FileIdentity IdentityOf(const struct stat& info) {
  return FileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
                      static_cast<uint64_t>(info.st_size),
                      static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

// Notes errno as the cause of a failed call (when a call set it) and
// answers false.
bool Failed() {
  NoteFailureCause(errno);
  return false;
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
      if (n < 0) NoteFailureCause(errno);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }
  bool Seek(uint64_t offset) override {
    return lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
  }
  bool Truncate(uint64_t length) override {
    return ftruncate(fd_.get(), static_cast<off_t>(length)) == 0 || Failed();
  }
  bool Flush() override { return fdatasync(fd_.get()) == 0 || Failed(); }
  std::optional<FileIdentity> Identity() override {
    struct stat info {};
    if (fstat(fd_.get(), &info) != 0) return std::nullopt;
    return IdentityOf(info);
  }
  std::optional<FileOwnership> Ownership() override {
    struct stat info {};
    if (fstat(fd_.get(), &info) != 0) return std::nullopt;
    return FileOwnership{info.st_uid, info.st_gid, static_cast<uint32_t>(info.st_mode & 07777)};
  }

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
    // readdir tells its end from a failure only by errno.
    errno = 0;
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
          errno = 0;
          continue;  // devices, pipes, sockets, dangling links: never opened
      }
    }
    failed_ = errno != 0;
    return false;
  }
  bool Failed() const override { return failed_; }

 private:
  static constexpr unsigned char kDirectoryLink = 0xFE;
  bool failed_ = false;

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

// Whether the entry `info` describes is a regular file with the identity judged.
bool IsJudged(const struct stat& info, const FileIdentity* judged) {
  if (!S_ISREG(info.st_mode)) {
    NoteFailureCause("not a regular file");
    return false;
  }
  if (judged != nullptr && IdentityOf(info) != *judged) {
    NoteFailureCause("the file is no longer the one that was read");
    return false;
  }
  return true;
}

// Copies the bytes of one open file to another.
bool CopyBytes(UniqueFd in, UniqueFd out) {
  PosixFile reader(std::move(in));
  PosixFile writer(std::move(out));
  std::vector<uint8_t> chunk(1 << 16);
  for (;;) {
    size_t n = reader.Read(chunk);
    if (n == 0) return true;
    if (writer.Write(std::span<const uint8_t>(chunk.data(), n)) != n) return false;
  }
}

// Pushes a folder's entries (a rename into it) to the disk.
void SyncFolder(int folder) {
  UniqueFd readable(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.valid()) fsync(readable.get());
}

// Opens the regular file an entry names, through its folder and never
// through a link, checking that it is still the file judged.
UniqueFd OpenJudged(const ParentRef& entry, int flags, const FileIdentity* judged) {
  UniqueFd fd(openat(entry.folder.get(), entry.name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || fstat(fd.get(), &info) != 0 || !IsJudged(info, judged)) return UniqueFd();
  return fd;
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

int PosixFileSystem::DriveRoot(size_t letter) {
  std::lock_guard<std::mutex> lock(rootsMutex_);
  UniqueFd& root = roots_[letter];
  if (!root.valid()) {
    // The folder a drive stands for is the user's choice: it is opened as
    // named, links included; nothing below it is.
    auto folder = drives_.HostFolderOf(static_cast<char>('A' + letter));
    if (folder) root = UniqueFd(open(std::string(*folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  return root.get();
}

std::optional<PosixFileSystem::Location> PosixFileSystem::Locate(std::string_view path) {
  if (!path.empty() && path.front() == '/') return Location{AT_FDCWD, std::string(path), false};
  auto below = drives_.Below(path);
  if (!below) return std::nullopt;
  const int root = DriveRoot(below->letter);
  if (root < 0) return std::nullopt;
  return Location{root, std::move(below->relative), true};
}

UniqueFd PosixFileSystem::OpenAt(const Location& at, int flags, mode_t mode) {
  if (at.beneath) return UniqueFd(OpenBeneath(at.root, at.relative, flags, mode));
  const HostRef file(at.relative);
  if (!file.valid()) return UniqueFd();
  return UniqueFd(openat(file.dir(), file.name(), flags | O_CLOEXEC, mode));
}

std::optional<ParentRef> PosixFileSystem::ParentOf(std::string_view path) {
  auto at = Locate(path);
  if (!at) return std::nullopt;
  if (at->beneath) return OpenParentBeneath(at->root, at->relative);
  // A host path: the scan's own folders, reached as the kernel walks them.
  std::string host = at->relative;
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  const size_t slash = host.rfind('/');
  if (slash == std::string::npos || slash + 1 == host.size()) return std::nullopt;
  const HostRef folder(slash == 0 ? std::string("/") : host.substr(0, slash));
  if (!folder.valid()) return std::nullopt;
  UniqueFd fd(openat(folder.dir(), folder.name(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  return ParentRef{std::move(fd), host.substr(slash + 1)};
}

std::unique_ptr<DirectoryEnumeration> PosixFileSystem::Enumerate(std::string_view pattern) {
  // Every name matches "*.*" here, as on Windows; other patterns are not used.
  constexpr std::string_view kAll = "*.*";
  if (pattern.size() < kAll.size() || pattern.substr(pattern.size() - kAll.size()) != kAll) return nullptr;
  auto at = Locate(pattern.substr(0, pattern.size() - kAll.size()));
  if (!at) return nullptr;
  UniqueFd fd = OpenAt(*at, O_RDONLY | O_DIRECTORY, 0);
  if (!fd.valid()) return nullptr;
  DIR* dir = fdopendir(fd.get());
  if (dir == nullptr) return nullptr;
  fd.Release();  // the listing owns it now
  return std::make_unique<PosixEnumeration>(dir);
}

std::unique_ptr<File> PosixFileSystem::Open(std::string_view path, OpenMode mode) {
  errno = 0;
  auto at = Locate(path);
  if (!at) return nullptr;
  // O_NONBLOCK keeps a planted FIFO from hanging the scan; only regular files
  // are used. Below a drive no link is followed on any component; a file is
  // never written through a link, which could name a file anywhere. A file
  // the scan creates is its own until it is given its owner's metadata.
  const int noFollow = at->beneath || mode != OpenMode::kRead ? O_NOFOLLOW : 0;
  UniqueFd fd = OpenAt(*at, OpenFlags(mode) | O_NONBLOCK | O_NOCTTY | noFollow, 0600);
  struct stat info {};
  if (!fd.valid() || fstat(fd.get(), &info) != 0) {
    Failed();
    return nullptr;
  }
  if (!S_ISREG(info.st_mode)) {
    NoteFailureCause("not a regular file");
    return nullptr;
  }
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return nullptr;
  return std::make_unique<PosixFile>(std::move(fd));
}

bool PosixFileSystem::SetNormalAttributes(std::string_view path, const FileIdentity* judged) {
  errno = 0;
  auto entry = ParentOf(path);
  struct stat info {};
  if (!entry || fstatat(entry->folder.get(), entry->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return Failed();
  if (!IsJudged(info, judged)) return false;
  if (info.st_mode & S_IWUSR) return true;
  // Through a descriptor of the file itself: a link put in its place
  // meanwhile is never followed to another file's mode.
  UniqueFd fd = OpenJudged(*entry, O_RDONLY, judged);
  return (fd.valid() && fchmod(fd.get(), (info.st_mode & 07777) | S_IWUSR) == 0) || Failed();
}

bool PosixFileSystem::CopyMetadata(std::string_view from, std::string_view to, const FileIdentity* judged) {
  auto source = ParentOf(from);
  auto target = ParentOf(to);
  struct stat original {};
  if (!source || !target ||
      fstatat(source->folder.get(), source->name.c_str(), &original, AT_SYMLINK_NOFOLLOW) != 0 ||
      !IsJudged(original, judged)) {
    return false;
  }
  UniqueFd fd = OpenJudged(*target, O_RDONLY, nullptr);
  struct stat current {};
  if (!fd.valid() || fstat(fd.get(), &current) != 0) return false;
  // The owner first: changing it clears the set-user and set-group bits,
  // which are given back only together with their owner.
  if (current.st_uid != original.st_uid || current.st_gid != original.st_gid) {
    const uid_t owner = current.st_uid != original.st_uid ? original.st_uid : static_cast<uid_t>(-1);
    const gid_t group = current.st_gid != original.st_gid ? original.st_gid : static_cast<gid_t>(-1);
    if (fchown(fd.get(), owner, group) != 0) return false;
  }
  return fchmod(fd.get(), original.st_mode & 07777) == 0;
}

bool PosixFileSystem::Remove(std::string_view path, const FileIdentity* judged) {
  errno = 0;
  auto entry = ParentOf(path);
  if (!entry) return Failed();
  if (judged != nullptr) {
    struct stat info {};
    if (fstatat(entry->folder.get(), entry->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return Failed();
    if (!IsJudged(info, judged)) return false;
  }
  return unlinkat(entry->folder.get(), entry->name.c_str(), 0) == 0 || Failed();
}

bool PosixFileSystem::Copy(std::string_view from, std::string_view to, bool overwrite) {
  auto source = Locate(from);
  auto target = Locate(to);
  if (!source || !target) return false;
  UniqueFd in = OpenAt(*source, O_RDONLY | O_NONBLOCK | O_NOCTTY | (source->beneath ? O_NOFOLLOW : 0), 0);
  struct stat info {};
  if (!in.valid() || fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | (overwrite ? O_TRUNC : O_EXCL);
  UniqueFd out = OpenAt(*target, flags, (info.st_mode & 0777) | S_IWUSR);
  return out.valid() && CopyBytes(std::move(in), std::move(out));
}

bool PosixFileSystem::Move(std::string_view from, std::string_view to) {
  auto source = ParentOf(from);
  auto target = ParentOf(to);
  if (!source || !target) return false;
  if (renameat2(source->folder.get(), source->name.c_str(), target->folder.get(), target->name.c_str(),
                RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EXDEV) return false;
  // Across file systems a move is a copy that never overwrites, then a delete.
  if (!Copy(from, to, false)) {
    unlinkat(target->folder.get(), target->name.c_str(), 0);
    return false;
  }
  return unlinkat(source->folder.get(), source->name.c_str(), 0) == 0;
}

bool PosixFileSystem::Replace(std::string_view from, std::string_view to, const FileIdentity* judged) {
  errno = 0;
  auto source = ParentOf(from);
  auto target = ParentOf(to);
  if (!source || !target) return Failed();
  if (judged != nullptr) {
    struct stat info {};
    if (fstatat(target->folder.get(), target->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return Failed();
    if (!IsJudged(info, judged)) return false;
  }
  if (renameat(source->folder.get(), source->name.c_str(), target->folder.get(), target->name.c_str()) != 0) {
    return Failed();
  }
  // The rename commits a change: it must outlast a stop of the machine.
  SyncFolder(target->folder.get());
  return true;
}

bool PosixFileSystem::Append(std::string_view path, std::span<const uint8_t> bytes) {
  auto at = Locate(path);
  if (!at) return false;
  // Resolved as every other path; only a regular file is written (a FIFO or
  // device planted under the name never is), in one append-mode write.
  UniqueFd fd = OpenAt(*at, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  struct stat info {};
  if (!fd.valid() || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  ssize_t written;
  do {
    written = write(fd.get(), bytes.data(), bytes.size());
  } while (written < 0 && errno == EINTR);
  return written >= 0 && static_cast<size_t>(written) == bytes.size();
}

bool PosixFileSystem::Exists(std::string_view path) {
  auto at = Locate(path);
  if (!at) return false;
  if (at->beneath && at->relative.empty()) return true;  // the drive's folder, opened
  auto entry = ParentOf(path);
  struct stat info {};
  return entry && fstatat(entry->folder.get(), entry->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string PosixFileSystem::DisplayPath(std::string_view path) {
  auto host = drives_.ToHost(path);
  return host ? *host : std::string(path);
}

}  // namespace tk::platform::posix

namespace tk::platform {

const char* PathResolutionText() { return posix::BeneathMethodText(); }

}  // namespace tk::platform
