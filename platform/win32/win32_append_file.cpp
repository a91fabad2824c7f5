// Append-mode files as handles opened for appending only (FILE_APPEND_DATA
// without FILE_WRITE_DATA: the system puts every write at the file's end);
// the rotation's lock is a byte-range lock on the file itself.
#include <windows.h>

#include "platform/append_file.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide_path.h"

namespace tk::platform {
namespace {

using win32::UniqueFile;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Read access lets the handle take the rotation's lock; writes only append.
UniqueFile OpenForAppending(const std::wstring& path, DWORD flags) {
  UniqueFile handle(CreateFileW(path.c_str(), GENERIC_READ | FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | flags, nullptr));
  if (handle && GetFileType(handle.get()) != FILE_TYPE_DISK) return UniqueFile();
  return handle;
}

// One WriteFile call: a record split over two would let another process's
// record in between.
bool WriteOnce(HANDLE handle, std::span<const uint8_t> bytes) {
  if (bytes.size() > MAXDWORD) return false;
  DWORD written = 0;
  return WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

class Win32AppendFile final : public AppendFile {
 public:
  explicit Win32AppendFile(UniqueFile handle) : handle_(std::move(handle)) {}
  bool Append(std::span<const uint8_t> bytes) override { return WriteOnce(handle_.get(), bytes); }

 private:
  UniqueFile handle_;
};

bool SameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION first{};
  BY_HANDLE_FILE_INFORMATION second{};
  return GetFileInformationByHandle(a, &first) && GetFileInformationByHandle(b, &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

// The lock is a byte far beyond any log's end, which every process that
// rotates asks for; it is held only while the file is measured and renamed.
OVERLAPPED RotationByte() {
  OVERLAPPED at{};
  at.Offset = MAXDWORD;
  at.OffsetHigh = 0x7FFFFFFF;
  return at;
}

bool LockForRotation(HANDLE handle) {
  OVERLAPPED at = RotationByte();
  return LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0;
}

void UnlockForRotation(HANDLE handle) {
  OVERLAPPED at = RotationByte();
  UnlockFileEx(handle, 0, 1, 0, &at);
}

UniqueFile RotateIfFull(const std::wstring& path, UniqueFile handle, uint64_t rotateAbove) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!LockForRotation(handle.get())) return handle;  // no lock, no rotation: keep appending
    UniqueFile named = OpenForAppending(path, 0);
    if (named && !SameFile(handle.get(), named.get())) {
      UnlockForRotation(handle.get());
      handle = std::move(named);  // rotated away while this process waited
      continue;
    }
    named.Reset();
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle.get(), &size) || static_cast<uint64_t>(size.QuadPart) < rotateAbove ||
        !MoveFileExW(path.c_str(), (path + L".1").c_str(), MOVEFILE_REPLACE_EXISTING)) {
      UnlockForRotation(handle.get());
      return handle;
    }
    UniqueFile fresh = OpenForAppending(path, 0);
    UnlockForRotation(handle.get());
    return fresh ? std::move(fresh) : std::move(handle);
  }
  return handle;
}

}  // namespace

std::unique_ptr<AppendFile> OpenAppendFile(const std::string& hostPath, uint64_t rotateAbove, std::string* error) {
  const std::wstring path = win32::Win32Path(hostPath);
  UniqueFile handle = OpenForAppending(path, 0);
  if (!handle) {
    if (error) *error = "cannot open the log file " + hostPath;
    return nullptr;
  }
  if (rotateAbove != 0) handle = RotateIfFull(path, std::move(handle), rotateAbove);
  return std::make_unique<Win32AppendFile>(std::move(handle));
}

bool AppendToOwnFile(const std::string& hostPath, std::span<const uint8_t> bytes) {
  // A reparse point planted under the name is opened as itself, not followed.
  UniqueFile handle = OpenForAppending(win32::Win32Path(hostPath), FILE_FLAG_OPEN_REPARSE_POINT);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!handle || !GetFileInformationByHandle(handle.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return false;
  }
  return WriteOnce(handle.get(), bytes);
}

}  // namespace tk::platform
