// Held folders on Windows: the folder's files by their full wide path (the
// folder's access list keeps it to the administrators), a lock file held
// with LockFileEx, MoveFileExW for renames.
#include <windows.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "platform/durable_file.h"
#include "platform/held_folder.h"

namespace tk::platform {
namespace {

// Gives a held folder its files by full wide path and its exclusive lock through LockFileEx on a
// lock file. A HeldFolder keeps its path and a lock handle. CreateNew, OpenRead and OpenAppend go
// through OpenIn, which opens the name itself rather than a link there and wraps the handle in a
// HeldFile that closes it when destroyed. Renames, removals and existence checks go by path each
// time. Owners and modes are not carried: SetOwner reports failure, while SetMode and Sync report
// success without any call.
HANDLE Handle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
intptr_t FromHandle(HANDLE handle) { return reinterpret_cast<intptr_t>(handle); }

// The handle goes into a HeldFile before the checks, so each refusal below closes it through the
// destructor. A folder, a reparse point, or a handle whose information cannot be read is refused.
std::optional<HeldFile> FileOf(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  HeldFile file(FromHandle(handle));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return std::nullopt;
  }
  return file;
}

// FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction at the name as itself, so FileOf sees its
// reparse attribute and refuses it instead of following it.
std::optional<HeldFile> OpenIn(const std::filesystem::path& folder, const std::string& name, DWORD access,
                               DWORD disposition) {
  const std::filesystem::path path = folder / std::filesystem::path(std::u8string(name.begin(), name.end()));
  return FileOf(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

std::filesystem::path In(const std::filesystem::path& folder, const std::string& name) {
  return folder / std::filesystem::path(std::u8string(name.begin(), name.end()));
}

}  // namespace

std::optional<FileOwnership> OwnershipOfPath(const std::filesystem::path&) { return std::nullopt; }

// Closes the handle already held before taking the other's, and leaves the other at kNone so its
// destructor closes nothing. Self-assignment is skipped, since closing first would lose the
// handle.
HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNone) CloseHandle(Handle(handle_));
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

HeldFile::~HeldFile() {
  if (handle_ != kNone) CloseHandle(Handle(handle_));
}

// Reads until the span is full or the file ends, in pieces of at most 1 GiB because ReadFile
// counts in a DWORD; a 3 GiB span takes three calls. A zero-byte read means end of file and
// returns the shorter count, while a failed call returns nothing.
std::optional<size_t> HeldFile::Read(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - done, 1u << 30));
    if (!ReadFile(Handle(handle_), out.data() + done, want, &n, nullptr)) return std::nullopt;
    if (n == 0) break;
    done += n;
  }
  return done;
}

bool HeldFile::Write(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    // A write that puts no bytes counts as failure, so the loop cannot spin forever.
    if (!WriteFile(Handle(handle_), bytes.data() + done, want, &n, nullptr) || n == 0) return false;
    done += n;
  }
  return true;
}

bool HeldFile::Sync() { return FlushFileBuffers(Handle(handle_)) != 0; }

std::optional<uint64_t> HeldFile::Size() {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(Handle(handle_), &size)) return std::nullopt;
  return static_cast<uint64_t>(size.QuadPart);
}

// Reads one byte at size - 1 through a split OVERLAPPED offset: a size of 0x100000005 gives Offset
// 4 and OffsetHigh 1. An empty file gives nothing.
std::optional<uint8_t> HeldFile::LastByte() {
  auto size = Size();
  if (!size || *size == 0) return std::nullopt;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(*size - 1);
  at.OffsetHigh = static_cast<DWORD>((*size - 1) >> 32);
  uint8_t byte = 0;
  DWORD n = 0;
  if (!ReadFile(Handle(handle_), &byte, 1, &n, &at) || n != 1) return std::nullopt;
  return byte;
}

bool HeldFile::SetOwner(uint32_t, uint32_t) { return false; }

bool HeldFile::SetMode(uint32_t) { return true; }

// Both openers here build the folder with -1, so only the lock handle is closed. Both fields are
// reset so that a second Close does nothing.
void HeldFolder::Close() {
  if (lockHandle_ != -1) CloseHandle(Handle(lockHandle_));  // the lock goes with it
  lockHandle_ = handle_ = -1;
}

std::optional<HeldFolder> HeldFolder::OpenPrivate(const std::filesystem::path& folder, std::string* error) {
  if (!MakePrivateFolder(folder, error)) return std::nullopt;
  return HeldFolder(folder, -1);
}

std::optional<HeldFolder> HeldFolder::OpenWithoutLinks(const std::filesystem::path& folder, bool make,
                                                       std::string* error) {
  // An error from create_directories is not reported by itself. The folder counts only if it is a
  // directory afterwards.
  std::error_code ec;
  if (make) std::filesystem::create_directories(folder, ec);
  if (!std::filesystem::is_directory(folder, ec)) {
    const std::u8string name = folder.u8string();
    if (error) *error = "cannot make the folder " + std::string(name.begin(), name.end());
    return std::nullopt;
  }
  return HeldFolder(folder, -1);
}

bool HeldFolder::Lock(const std::string& name, std::chrono::milliseconds wait, std::string* error) {
  const std::filesystem::path path = In(path_, name);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  const std::u8string shown = path_.u8string();
  if (file == INVALID_HANDLE_VALUE) {
    if (error) *error = "cannot open the lock file in " + std::string(shown.begin(), shown.end());
    return false;
  }
  // Each try returns at once and the loop polls every 50 ms until the wait runs out. A wait of 0
  // makes one try, and 200 ms makes about five.
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    OVERLAPPED at{};
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) break;
    if (std::chrono::steady_clock::now() >= until) {
      CloseHandle(file);
      if (error) {
        *error = "another run holds " + std::string(shown.begin(), shown.end()) + " (its lock file " + name + ")";
      }
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // An earlier lock handle is replaced only after the new lock is taken, so a failed Lock keeps
  // the earlier lock.
  if (lockHandle_ != -1) CloseHandle(Handle(lockHandle_));
  lockHandle_ = FromHandle(file);
  return true;
}

std::optional<HeldFile> HeldFolder::CreateNew(const std::string& name) {
  return OpenIn(path_, name, GENERIC_WRITE, CREATE_NEW);
}

std::optional<HeldFile> HeldFolder::OpenRead(const std::string& name) {
  return OpenIn(path_, name, GENERIC_READ, OPEN_EXISTING);
}

std::optional<HeldFile> HeldFolder::OpenAppend(const std::string& name) {
  // FILE_APPEND_DATA without write-data access puts every write at the end. GENERIC_READ lets
  // LastByte read, and SYNCHRONIZE lets the handle's calls wait for completion.
  return OpenIn(path_, name, FILE_APPEND_DATA | GENERIC_READ | SYNCHRONIZE, OPEN_ALWAYS);
}

// Without replace, an existing target makes MoveFileExW fail; only those two errors become
// kTargetExists.
HeldFolder::RenameResult HeldFolder::Rename(const std::string& from, const std::string& to, bool replace) {
  if (MoveFileExW(In(path_, from).c_str(), In(path_, to).c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
    return RenameResult::kDone;
  }
  const DWORD error = GetLastError();
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? RenameResult::kTargetExists
                                                                     : RenameResult::kFailed;
}

bool HeldFolder::Remove(const std::string& name) { return DeleteFileW(In(path_, name).c_str()) != 0; }

bool HeldFolder::Exists(const std::string& name) {
  return GetFileAttributesW(In(path_, name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<FileOwnership> HeldFolder::OwnershipOf(const std::string& name) {
  if (!Exists(name)) return std::nullopt;
  return FileOwnership{};
}

std::vector<std::string> HeldFolder::FileNames() {
  std::vector<std::string> names;
  std::error_code ec;
  // An error opening or advancing the listing ends it with the names found so far. Entries whose
  // type is not a regular file, or cannot be read, are skipped.
  for (std::filesystem::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::u8string name = it->path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  return names;
}

bool HeldFolder::Sync() { return true; }  // renames on NTFS are logged by the file system

}  // namespace tk::platform
