/*
 * Opens a hive file by its wide path without following a reparse point. It refuses anything that
 * is not a plain, local, non-sparse disk file within the size limit, then reads it whole through
 * one handle. That handle passes into Win32OpenHive together with the identity taken before the
 * read. Later writes, truncation and flushes use the same handle at explicit offsets, once
 * StillAsRead has compared identity and length. Each Read opens a fresh handle.
 */
#include "platform/win32/win32_hive_file.h"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/file_system.h"
#include "platform/win32/handle_identity.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide_path.h"

namespace tk::platform::win32 {
namespace {

using hive::HiveFileRead;
using hive::HiveRead;

// A file whose allocation falls this far below its length is sparse: its
// length says nothing about the hive it holds.
constexpr uint64_t kSparseFactor = 8;
// ReadFile and WriteFile count in a DWORD, so transfers go in pieces of at most 1 GiB.
constexpr DWORD kMaxTransfer = 1u << 30;

// Splits a 64-bit offset for one positioned call: 0x100000200 gives Offset 0x200 and OffsetHigh 1.
OVERLAPPED At(uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

class Win32OpenHive final : public hive::OpenHiveFile {
 public:
  Win32OpenHive(UniqueFile handle, FileIdentity read) : handle_(std::move(handle)), read_(read) {}

  // The handle stays open from the read to the write, and others may not
  // write meanwhile (it shares reading only); the identity tells whether
  // the file is still the one read all the same.
  std::string StillAsRead(uint64_t length) override {
    // An empty string lets the write go ahead. The length is compared with the fresh size as well,
    // so an equal identity with another length still fails.
    const auto now = IdentityOf(handle_.get());
    if (!now || *now != read_ || now->size != length) return "the file changed while it was checked";
    return {};
  }
  bool WriteAt(uint64_t offset, std::span<const uint8_t> bytes) override {
    for (size_t done = 0; done < bytes.size();) {
      OVERLAPPED at = At(offset + done);
      const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, kMaxTransfer));
      DWORD put = 0;
      // A write of zero bytes counts as failure, so the loop cannot spin.
      if (!WriteFile(handle_.get(), bytes.data() + done, want, &put, &at) || put == 0) return false;
      done += put;
    }
    return true;
  }
  size_t ReadAt(uint64_t offset, std::span<uint8_t> out) override {
    size_t done = 0;
    while (done < out.size()) {
      OVERLAPPED at = At(offset + done);
      const DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - done, kMaxTransfer));
      DWORD got = 0;
      // Stops at end of file or on an error and returns the count so far; callers compare it with
      // what they asked for.
      if (!ReadFile(handle_.get(), out.data() + done, want, &got, &at) || got == 0) break;
      done += got;
    }
    return done;
  }
  bool Truncate(uint64_t length) override {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    return SetFileInformationByHandle(handle_.get(), FileEndOfFileInfo, &end, sizeof end) != 0;
  }
  bool Flush() override { return FlushFileBuffers(handle_.get()) != 0; }

 private:
  UniqueFile handle_;
  FileIdentity read_;
};

// Why the entry at `native` could not be opened, as far as the system says.
std::string WhyNotOpened(const std::wstring& native, DWORD error) {
  // Sharing errors are checked first, since an entry held open by another program still has
  // readable attributes. Reparse is checked before directory because a junction carries both bits.
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
    return "in use by another program (a hive the running Windows has loaded is cleaned through its registry, "
           "never as a file)";
  }
  const DWORD attributes = GetFileAttributesW(native.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return "a reparse point (a link or junction), which is never followed";
  }
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return "a folder, not a hive file";
  }
  return "it cannot be opened";
}

class Win32HiveFile final : public hive::HiveFileAccess {
 public:
  explicit Win32HiveFile(std::string file) : file_(std::move(file)), native_(Win32Path(file_)) {}

  HiveRead<HiveFileRead> Read(bool write) override {
    using R = HiveRead<HiveFileRead>;
    // The entry itself, never what a reparse point names; a change shares
    // the file with readers only.
    const DWORD access = write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    // A write handle lets others only read, so no one else writes to or deletes the file while it
    // is held; a read-only handle shares everything.
    const DWORD share = write ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    UniqueFile handle(CreateFileW(native_.c_str(), access, share, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle) return R::Fail(WhyNotOpened(native_, GetLastError()));
    // A path naming a device opens, but it is not a disk file.
    if (GetFileType(handle.get()) != FILE_TYPE_DISK) return R::Fail("a device, not a hive file");
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.get(), &info)) return R::Fail("it cannot be read");
    // The entry was opened as itself, so a link shows its reparse bit here.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return R::Fail("a reparse point (a link or junction), which is never followed");
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return R::Fail("a folder, not a hive file");
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_OFFLINE) != 0) return R::Fail("its data are not on this disk");
    const uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    if (size > hive::kMaxHiveSize) {
      return R::Fail("too large: " + std::to_string(size) + " bytes, more than the 256 MiB a hive is read to");
    }
    FILE_STANDARD_INFO standard{};
    // The allocation check refuses a file whose allocation times eight is below its length. A 64
    // MiB length with 4 MiB allocated gives 32 MiB, which is below 64 MiB, so it is refused; 8 MiB
    // allocated passes. A reported allocation of zero or less counts as 0, so any non-empty file
    // is then refused.
    const bool allocationKnown = GetFileInformationByHandleEx(handle.get(), FileStandardInfo, &standard, sizeof standard);
    const uint64_t allocated = allocationKnown && standard.AllocationSize.QuadPart > 0
                                   ? static_cast<uint64_t>(standard.AllocationSize.QuadPart)
                                   : 0;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0 ||
        (allocationKnown && allocated * kSparseFactor < size)) {
      return R::Fail("a sparse file, whose length is not the hive's");
    }
    const auto identity = IdentityOf(handle.get());
    if (!identity) return R::Fail("it cannot be read");
    auto file = std::make_unique<Win32OpenHive>(std::move(handle), *identity);
    // The size is at most kMaxHiveSize here, so the cast fits.
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (file->ReadAt(0, bytes) != bytes.size()) return R::Fail("it cannot be read");
    return {HiveFileRead{std::move(file), std::move(bytes)}, {}};
  }

  // Names are matched without regard to case on Windows: each log once.
  std::vector<std::string> Logs() override {
    // Each suffix is probed next to the full path, and the name returned is the bare file name
    // plus the suffix, in the order LOG1, LOG2, LOG.
    std::vector<std::string> logs;
    const size_t slash = file_.find_last_of("\\/");
    const std::string name = slash == std::string::npos ? file_ : file_.substr(slash + 1);
    for (const char* suffix : {".LOG1", ".LOG2", ".LOG"}) {
      if (GetFileAttributesW(Win32Path(file_ + suffix).c_str()) != INVALID_FILE_ATTRIBUTES) logs.push_back(name + suffix);
    }
    return logs;
  }

 private:
  std::string file_;
  std::wstring native_;
};

}  // namespace

std::unique_ptr<hive::HiveFileAccess> OpenWin32HiveFile(std::string file) {
  return std::make_unique<Win32HiveFile>(std::move(file));
}

}  // namespace tk::platform::win32
