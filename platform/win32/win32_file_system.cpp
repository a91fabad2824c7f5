// Win32 realisation of the file services.
#include "platform/win32/win32_file_system.h"

#include <windows.h>
#include <winternl.h>

#include <cstddef>

#include <algorithm>
#include <vector>

#include "platform/append_file.h"
#include "platform/failure_cause.h"
#include "platform/win32/handle_identity.h"
#include "platform/win32/handle_place.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide_path.h"

namespace tk::platform::win32 {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Largest single ReadFile/WriteFile request; longer transfers loop.
constexpr size_t kMaxTransfer = 1u << 30;

// Notes why the last call failed (the system's message) and answers false.
bool NoteLastError() {
  NoteFailureCause(static_cast<int>(GetLastError()));
  return false;
}

// Writes at the file pointer; returns the count written.
size_t WriteAll(HANDLE file, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD want = static_cast<DWORD>(std::min(bytes.size() - done, kMaxTransfer));
    DWORD put = 0;
    if (!WriteFile(file, bytes.data() + done, want, &put, nullptr) || put == 0) {
      NoteLastError();
      break;
    }
    done += put;
  }
  return done;
}

class Win32File final : public File {
 public:
  explicit Win32File(UniqueFile handle) : handle_(std::move(handle)) {}

  std::optional<uint64_t> Length() override {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_.get(), &size) || size.QuadPart < 0) return std::nullopt;
    return static_cast<uint64_t>(size.QuadPart);
  }
  size_t Read(std::span<uint8_t> out) override {
    size_t done = 0;
    while (done < out.size()) {
      DWORD want = static_cast<DWORD>(std::min(out.size() - done, kMaxTransfer));
      DWORD got = 0;
      if (!ReadFile(handle_.get(), out.data() + done, want, &got, nullptr) || got == 0) break;
      done += got;
    }
    return done;
  }
  size_t Write(std::span<const uint8_t> bytes) override { return WriteAll(handle_.get(), bytes); }
  bool Seek(uint64_t offset) override {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(handle_.get(), to, nullptr, FILE_BEGIN) != 0;
  }
  bool Truncate(uint64_t length) override {
    // SetEndOfFile works at the file pointer; the position is kept as it was.
    if (length > static_cast<uint64_t>(INT64_MAX)) return false;
    LARGE_INTEGER zero{};
    LARGE_INTEGER position{};
    if (!SetFilePointerEx(handle_.get(), zero, &position, FILE_CURRENT)) return false;
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(length);
    bool ok = (SetFilePointerEx(handle_.get(), to, nullptr, FILE_BEGIN) && SetEndOfFile(handle_.get())) ||
              NoteLastError();
    SetFilePointerEx(handle_.get(), position, nullptr, FILE_BEGIN);
    return ok;
  }
  bool Flush() override { return FlushFileBuffers(handle_.get()) != 0; }
  std::optional<FileIdentity> Identity() override { return IdentityOf(handle_.get()); }

 private:
  UniqueFile handle_;
};

// A file's attributes and, for a reparse point, its tag; the attributes
// alone (a reparse point then taken for a link) where the system does not
// give the tag.
FILE_ATTRIBUTE_TAG_INFO AttributesAndTag(HANDLE file) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (GetFileInformationByHandleEx(file, FileAttributeTagInfo, &info, sizeof info)) return info;
  BY_HANDLE_FILE_INFORMATION basic{};
  info.FileAttributes = GetFileInformationByHandle(file, &basic) ? basic.dwFileAttributes : FILE_ATTRIBUTE_DIRECTORY;
  info.ReparseTag = IO_REPARSE_TAG_SYMLINK;
  return info;
}

// A name that stands for another place: a symbolic link, a junction, a
// mount point. Other reparse points (cloud files, deduplicated files) hold
// their own data.
bool StandsForAnotherPlace(const FILE_ATTRIBUTE_TAG_INFO& info) {
  return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(info.ReparseTag);
}

void DeleteThroughHandle(HANDLE file) {
  FILE_DISPOSITION_INFO remove{};
  remove.DeleteFile = TRUE;
  SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove);
}

// The system's own rename of an open file into an open folder. The Win32
// call takes a relative name as a path from the current folder on some
// systems (Wine), so the name relative to `RootDirectory` goes to the NT
// call, whose meaning is the same everywhere.
struct RenameInformation {  // FILE_RENAME_INFORMATION
  BOOLEAN ReplaceIfExists;
  HANDLE RootDirectory;
  ULONG FileNameLength;
  WCHAR FileName[1];
};
using NtSetInformationFileCall = LONG(NTAPI*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, int);
using NtStatusToErrorCall = ULONG(NTAPI*)(LONG);
constexpr int kFileRenameInformation = 10;

// Renames the open `file` to `name`: a name inside the open `folder`, or,
// with no folder, a whole path in the NT form. Nothing between the two
// handles is looked up again.
bool RenameByHandle(HANDLE file, HANDLE folder, const std::wstring& name, bool replace) {
  std::vector<uint8_t> info(offsetof(RenameInformation, FileName) + (name.size() + 1) * sizeof(wchar_t));
  auto* rename = reinterpret_cast<RenameInformation*>(info.data());
  rename->ReplaceIfExists = replace ? TRUE : FALSE;
  rename->RootDirectory = folder;
  rename->FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), rename->FileName);
  if (folder == nullptr) {
    return SetFileInformationByHandle(file, FileRenameInfo, info.data(), static_cast<DWORD>(info.size())) != 0;
  }
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto setInformation = reinterpret_cast<NtSetInformationFileCall>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtSetInformationFile")));
  auto toError = reinterpret_cast<NtStatusToErrorCall>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlNtStatusToDosError")));
  if (setInformation == nullptr || toError == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return false;
  }
  IO_STATUS_BLOCK status{};
  const LONG result = setInformation(file, &status, info.data(), static_cast<ULONG>(info.size()), kFileRenameInformation);
  if (result < 0) SetLastError(toError(result));
  return result >= 0;
}

// A path on a drive letter ("C:\..."), as the engine names places on the
// drives; the host's own folders come in verbatim form.
bool IsDrivePath(std::string_view path) {
  if (path.size() < 2 || path[1] != ':') return false;
  const char letter = path[0];
  return (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
}

char UpperLetter(char letter) { return static_cast<char>(letter >= 'a' && letter <= 'z' ? letter - 'a' + 'A' : letter); }

bool IsDot(const std::string& name) { return name == "." || name == ".."; }

// A listing through FindFirstFileW; names come out as UTF-8.
class Win32Enumeration final : public DirectoryEnumeration {
 public:
  Win32Enumeration(UniqueFind find, const WIN32_FIND_DATAW& first) : find_(std::move(find)), data_(first) {}

  bool Next(DirEntry& entry) override {
    if (!pending_ && !FindNextFileW(find_.get(), &data_)) {
      failed_ = GetLastError() != ERROR_NO_MORE_FILES;
      return false;
    }
    pending_ = false;
    entry.name = Utf8FromWide(data_.cFileName);
    entry.isDotEntry = IsDot(entry.name);
    // FindFirstFile's dwReserved0 holds the tag of a reparse point.
    const EntryKind kind = ClassifyEntry(data_.dwFileAttributes, data_.dwReserved0);
    entry.isDirectory = kind.isDirectory;
    entry.isDirectoryLink = kind.isDirectoryLink && !entry.isDotEntry;
    entry.dataNotLocal = kind.dataNotLocal;
    return true;
  }
  bool Failed() const override { return failed_; }

 private:
  UniqueFind find_;
  WIN32_FIND_DATAW data_{};
  bool pending_ = true;  // the entry FindFirstFile returned is not handed out yet
  bool failed_ = false;  // the listing ended with an error, not at its last entry
};

// The listing of a folder that holds nothing the pattern matches: a drive's
// empty root has not even "." and "..".
class EmptyEnumeration final : public DirectoryEnumeration {
 public:
  bool Next(DirEntry&) override { return false; }
};

// A search that failed because nothing matched lists nothing; any other
// failure means the folder could not be listed.
std::unique_ptr<DirectoryEnumeration> FailedSearch() {
  if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::make_unique<EmptyEnumeration>();
  return nullptr;
}

struct OpenParameters {
  DWORD access;
  DWORD disposition;
};

OpenParameters ParametersOf(OpenMode mode) {
  switch (mode) {
    case OpenMode::kRead: return {GENERIC_READ, OPEN_EXISTING};
    case OpenMode::kReadWrite: return {GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING};
    case OpenMode::kWriteTruncate: return {GENERIC_WRITE, CREATE_ALWAYS};
    case OpenMode::kWriteNew: return {GENERIC_WRITE, CREATE_NEW};
  }
  return {GENERIC_READ, OPEN_EXISTING};
}

bool IsDirectory(const std::string& path) {
  DWORD attributes = GetFileAttributesW(Win32Path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string TrimVerbatim(std::string_view path) {
  if (path.substr(0, kVerbatimPrefix.size()) == kVerbatimPrefix) path.remove_prefix(kVerbatimPrefix.size());
  return std::string(path);
}

// A path ready for the wide Win32 calls; nothing for a letter the map does
// not hold. A path on a mapped drive grows by the length of its folder, so it
// always takes the verbatim form; any other path takes it when it is long.
std::optional<std::wstring> Resolve(const DriveMap& drives, std::string_view path) {
  auto translated = drives.ToNative(path);
  if (!translated) return std::nullopt;
  const bool onMappedDrive = !drives.empty() && path.size() >= 2 && path[1] == ':';
  return Win32Path(*translated, onMappedDrive);
}

}  // namespace

EntryKind ClassifyEntry(uint32_t attributes, uint32_t reparseTag) {
  // Not in every SDK's headers; the values are the system's.
  constexpr uint32_t kRecallOnOpen = 0x00040000;        // FILE_ATTRIBUTE_RECALL_ON_OPEN
  constexpr uint32_t kRecallOnDataAccess = 0x00400000;  // FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS
  constexpr uint32_t kMountPoint = 0xA0000003;          // IO_REPARSE_TAG_MOUNT_POINT (junctions)
  constexpr uint32_t kSymbolicLink = 0xA000000C;        // IO_REPARSE_TAG_SYMLINK
  EntryKind kind;
  kind.isDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A junction, mount point or symbolic link names another place: listed but
  // never descended into. A file system that reports no tag is taken at its
  // word that the folder is a link.
  kind.isDirectoryLink = kind.isDirectory && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                         (reparseTag == kMountPoint || reparseTag == kSymbolicLink || reparseTag == 0);
  kind.dataNotLocal =
      !kind.isDirectory && (attributes & (kRecallOnOpen | kRecallOnDataAccess | FILE_ATTRIBUTE_OFFLINE)) != 0;
  return kind;
}

bool DriveMap::Map(char letter, std::string folder) {
  char upper = static_cast<char>(letter >= 'a' && letter <= 'z' ? letter - 'a' + 'A' : letter);
  if (upper < 'A' || upper > 'Z') return false;
  std::replace(folder.begin(), folder.end(), '/', '\\');
  bool absolute = (folder.size() >= 3 && folder[1] == ':' && folder[2] == '\\') ||
                  folder.substr(0, 2) == "\\\\";
  if (!absolute) return false;
  while (folder.size() > 3 && folder.back() == '\\') folder.pop_back();
  if (folder.back() == '\\') folder.pop_back();  // "D:\" maps as "D:"
  folders_[static_cast<size_t>(upper - 'A')] = std::move(folder);
  return true;
}

bool DriveMap::empty() const {
  return std::all_of(folders_.begin(), folders_.end(), [](const std::string& f) { return f.empty(); });
}

std::optional<std::string_view> DriveMap::FolderOf(char letter) const {
  char upper = static_cast<char>(letter >= 'a' && letter <= 'z' ? letter - 'a' + 'A' : letter);
  if (upper < 'A' || upper > 'Z') return std::nullopt;
  const std::string& folder = folders_[static_cast<size_t>(upper - 'A')];
  if (folder.empty()) return std::nullopt;
  return std::string_view(folder);
}

std::optional<std::string> DriveMap::ToNative(std::string_view path) const {
  if (empty() || path.size() < 2 || path[1] != ':') return std::string(path);
  auto folder = FolderOf(path[0]);
  if (!folder) return std::nullopt;
  std::string rest(path.substr(2));
  std::replace(rest.begin(), rest.end(), '/', '\\');
  if (rest.empty() || rest.front() != '\\') rest.insert(rest.begin(), '\\');
  return std::string(*folder) + rest;
}

Win32FileSystem::Win32FileSystem(DriveMap drives, std::string tempFolder, std::string stateFolder)
    : drives_(std::move(drives)), tempFolder_(std::move(tempFolder)), stateFolder_(std::move(stateFolder)) {
  if (!tempFolder_.empty() && tempFolder_.back() != '\\') tempFolder_ += '\\';
  if (!stateFolder_.empty() && stateFolder_.back() != '\\') stateFolder_ += '\\';
}

namespace {

// A host folder as the engine names it: while letters are mapped, in verbatim
// form, so that it is never taken for a path on a mapped letter.
std::string HostFolderText(const DriveMap& drives, const std::string& folder) {
  if (!drives.empty() && folder.substr(0, kVerbatimPrefix.size()) != kVerbatimPrefix) {
    return std::string(kVerbatimPrefix) + folder;
  }
  return folder;
}

}  // namespace

std::string Win32FileSystem::TempFolder() {
  if (tempFolder_.empty()) {
    wchar_t buffer[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    if (length == 0 || length > MAX_PATH) return {};
    tempFolder_ = Utf8FromWide(std::wstring_view(buffer, length));
  }
  return HostFolderText(drives_, tempFolder_);
}

// The user's temporary folder outlives logouts and restarts on Windows.
std::string Win32FileSystem::StateFolder() {
  return stateFolder_.empty() ? TempFolder() : HostFolderText(drives_, stateFolder_);
}

DriveType Win32FileSystem::DriveTypeOf(std::string_view root) {
  if (root.size() < 2 || root[1] != ':') return DriveType::kNoRootDir;
  if (drives_.empty()) {
    std::string text(root.substr(0, 2));
    text += '\\';
    return static_cast<DriveType>(GetDriveTypeW(WideFromUtf8(text).c_str()));
  }
  auto folder = drives_.FolderOf(root[0]);
  if (!folder || !IsDirectory(std::string(*folder) + '\\')) return DriveType::kNoRootDir;
  return DriveType::kFixed;
}

std::unique_ptr<DirectoryEnumeration> Win32FileSystem::Enumerate(std::string_view pattern) {
  auto native = Resolve(drives_, pattern);
  if (!native) return nullptr;
  WIN32_FIND_DATAW first{};
  UniqueFind find(FindFirstFileW(native->c_str(), &first));
  if (!find) return FailedSearch();
  return std::make_unique<Win32Enumeration>(std::move(find), first);
}

std::unique_ptr<File> Win32FileSystem::Open(std::string_view path, OpenMode mode) {
  auto native = Resolve(drives_, path);
  if (!native) return nullptr;
  const OpenParameters parameters = ParametersOf(mode);
  UniqueFile handle = OpenFileHere(path, *native, parameters.access, parameters.disposition);
  if (!handle) return nullptr;
  return std::make_unique<Win32File>(std::move(handle));
}

std::optional<std::wstring> Win32FileSystem::DriveFolderPlace(char letter) {
  const char upper = UpperLetter(letter);
  if (upper < 'A' || upper > 'Z') return std::nullopt;
  std::lock_guard lock(placesMutex_);
  std::optional<std::wstring>& place = drivePlaces_[static_cast<size_t>(upper - 'A')];
  if (!place) {
    std::string folder{upper, ':'};
    if (!drives_.empty()) {
      auto mapped = drives_.FolderOf(upper);
      if (!mapped) return std::nullopt;
      folder = std::string(*mapped);
    }
    UniqueFile root(CreateFileW(Win32Path(folder + '\\').c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (root) place = PlaceOf(root.get());
  }
  return place;
}

bool Win32FileSystem::LiesAt(HANDLE handle, std::string_view path) {
  if (!IsDrivePath(path)) return true;
  const auto root = DriveFolderPlace(path[0]);
  const auto place = PlaceOf(handle);
  return root && place && IsPlaceBelow(*place, *root, WideFromUtf8(path.substr(2)));
}

UniqueFile Win32FileSystem::OpenFileHere(std::string_view path, const std::wstring& native, DWORD access,
                                         DWORD disposition) {
  // A file is truncated only once it is known to be the one asked for, and
  // one this call creates can be deleted again through its handle.
  const bool truncate = disposition == CREATE_ALWAYS;
  const bool mayCreate = truncate || disposition == CREATE_NEW || disposition == OPEN_ALWAYS;
  if (mayCreate) access |= DELETE;
  UniqueFile file(CreateFileW(native.c_str(), access, kShareAll, nullptr, truncate ? OPEN_ALWAYS : disposition,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) {
    NoteLastError();
    return file;
  }
  const bool created = disposition == CREATE_NEW || (mayCreate && GetLastError() != ERROR_ALREADY_EXISTS);
  auto refuse = [&](std::string_view why) {
    if (created) DeleteThroughHandle(file.get());
    NoteFailureCause(why);
    return UniqueFile();
  };
  // Only disk files: a device or pipe name planted in a folder is never used.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return refuse("not a file on a disk");
  const FILE_ATTRIBUTE_TAG_INFO kind = AttributesAndTag(file.get());
  if ((kind.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return refuse("a folder, not a file");
  if (StandsForAnotherPlace(kind)) return refuse("a link or junction, which is never followed");
  if ((kind.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A cloud or deduplicated file gives its data only through its filter:
    // it is opened again the ordinary way and kept when it is the same file.
    UniqueFile plain(CreateFileW(native.c_str(), access & ~DELETE, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    const auto first = IdentityOf(file.get());
    const auto second = plain ? IdentityOf(plain.get()) : std::nullopt;
    if (!first || !second || first->device != second->device || first->object != second->object) {
      return refuse("the file changed while it was opened");
    }
    file = std::move(plain);
  }
  if (!LiesAt(file.get(), path)) return refuse("a link or junction on its path, which is never followed");
  if (truncate && !SetEndOfFile(file.get())) {
    NoteLastError();
    return UniqueFile();
  }
  return file;
}

UniqueFile Win32FileSystem::OpenFolderHere(std::string_view path) {
  auto native = Resolve(drives_, path);
  if (!native) return UniqueFile();
  // The drive's folder itself may be reached through a link; nothing below it.
  const bool driveFolder = IsDrivePath(path) && path.find_first_not_of("\\/", 2) == std::string_view::npos;
  UniqueFile folder(CreateFileW(native->c_str(), FILE_READ_ATTRIBUTES | FILE_TRAVERSE | FILE_ADD_FILE, kShareAll,
                                nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | (driveFolder ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr));
  if (!folder) {
    NoteLastError();
    return folder;
  }
  const FILE_ATTRIBUTE_TAG_INFO kind = AttributesAndTag(folder.get());
  if ((kind.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (!driveFolder && StandsForAnotherPlace(kind)) ||
      !LiesAt(folder.get(), path)) {
    NoteFailureCause("a link or junction on its path, which is never followed");
    return UniqueFile();
  }
  return folder;
}

// Opens the entry at `path` itself and keeps it only when it is a plain
// disk file, at that place, with the identity judged.
UniqueFile Win32FileSystem::OpenJudged(std::string_view path, const std::wstring& native, DWORD access,
                                       const FileIdentity& judged) {
  UniqueFile handle = OpenFileHere(path, native, access, OPEN_EXISTING);
  if (!handle) return handle;
  const auto identity = IdentityOf(handle.get());
  if (!identity || *identity != judged) {
    NoteFailureCause("the file is no longer the one that was read");
    return UniqueFile();
  }
  return handle;
}

bool Win32FileSystem::Append(std::string_view path, std::span<const uint8_t> bytes) {
  auto native = Resolve(drives_, path);
  return native && AppendToOwnFile(Utf8FromWide(*native), bytes);
}

bool Win32FileSystem::SetNormalAttributes(std::string_view path, const FileIdentity* judged) {
  auto native = Resolve(drives_, path);
  if (!native) return false;
  if (judged == nullptr) return SetFileAttributesW(native->c_str(), FILE_ATTRIBUTE_NORMAL) != 0;
  // Through the handle of the file judged, so a link put in its place is
  // never followed to another file's attributes.
  UniqueFile file = OpenJudged(path, *native, FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES, *judged);
  if (!file) return false;
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic)) return false;
  basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(file.get(), FileBasicInfo, &basic, sizeof basic) != 0 || NoteLastError();
}

namespace {

// The attributes a restored file takes over: read-only, hidden and system are
// what the scan clears before it changes a file, and the rest (directory,
// compressed, reparse point...) cannot be set this way.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;

// Owner, group and access list; the audit list needs a privilege the scan
// does not hold.
constexpr SECURITY_INFORMATION kCopiedSecurity =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

bool CopySecurity(const std::wstring& from, const std::wstring& to) {
  DWORD needed = 0;
  GetFileSecurityW(from.c_str(), kCopiedSecurity, nullptr, 0, &needed);
  if (needed == 0) return false;
  std::vector<uint8_t> descriptor(needed);
  if (!GetFileSecurityW(from.c_str(), kCopiedSecurity, descriptor.data(), needed, &needed)) return false;
  // One call, so the access list cannot take away the right to set the owner
  // before the owner is set; inheritance flags travel in the descriptor.
  return SetFileSecurityW(to.c_str(), kCopiedSecurity, descriptor.data()) != 0;
}

}  // namespace

bool Win32FileSystem::CopyMetadata(std::string_view from, std::string_view to, const FileIdentity* judged) {
  auto source = Resolve(drives_, from);
  auto target = Resolve(drives_, to);
  if (!source || !target) return false;
  if (judged != nullptr && !OpenJudged(from, *source, FILE_READ_ATTRIBUTES, *judged)) return false;
  const DWORD attributes = GetFileAttributesW(source->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (!CopySecurity(*source, *target)) return false;
  const DWORD kept = attributes & kKeptAttributes;
  return SetFileAttributesW(target->c_str(), kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL) != 0;
}

bool Win32FileSystem::Remove(std::string_view path, const FileIdentity* judged) {
  auto native = Resolve(drives_, path);
  if (!native) return false;
  if (judged == nullptr) return DeleteFileW(native->c_str()) != 0 || NoteLastError();
  // Deleted through the handle that was checked: what goes is the file judged.
  UniqueFile file = OpenJudged(path, *native, DELETE | FILE_READ_ATTRIBUTES, *judged);
  if (!file) return false;
  FILE_DISPOSITION_INFO remove{};
  remove.DeleteFile = TRUE;
  return SetFileInformationByHandle(file.get(), FileDispositionInfo, &remove, sizeof remove) != 0 || NoteLastError();
}

bool Win32FileSystem::Copy(std::string_view from, std::string_view to, bool overwrite) {
  auto source = Resolve(drives_, from);
  auto target = Resolve(drives_, to);
  return source && target && CopyFileW(source->c_str(), target->c_str(), overwrite ? FALSE : TRUE) != 0;
}

bool Win32FileSystem::Move(std::string_view from, std::string_view to) {
  auto source = Resolve(drives_, from);
  auto target = Resolve(drives_, to);
  return source && target && MoveFileW(source->c_str(), target->c_str()) != 0;
}

bool Win32FileSystem::Replace(std::string_view from, std::string_view to, const FileIdentity* judged) {
  auto source = Resolve(drives_, from);
  auto target = Resolve(drives_, to);
  if (!source || !target) return false;
  // The file replaced must be the one judged. Its handle is closed before
  // the rename: the system refuses to rename over a file that is open.
  if (judged != nullptr && !OpenJudged(to, *target, FILE_READ_ATTRIBUTES, *judged)) return false;
  if (!IsDrivePath(to)) {
    constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED;
    return MoveFileExW(source->c_str(), target->c_str(), kFlags) != 0 || NoteLastError();
  }
  // On a drive, the new file is renamed by its handle into the target's
  // folder, opened and checked the same way: a junction put on either path
  // after the check cannot send the rename elsewhere.
  const size_t cut = to.find_last_of("\\/");
  if (cut == std::string_view::npos || cut + 1 == to.size()) return false;
  UniqueFile file = OpenFileHere(from, *source, DELETE | FILE_READ_ATTRIBUTES, OPEN_EXISTING);
  UniqueFile folder = OpenFolderHere(to.substr(0, cut <= 2 ? 3 : cut));
  return file && folder &&
         (RenameByHandle(file.get(), folder.get(), WideFromUtf8(to.substr(cut + 1)), true) || NoteLastError());
}

namespace {

// The NT form that a rename by handle takes: "\??\C:\..." or "\??\UNC\...".
std::wstring NtPathOf(std::wstring path) {
  constexpr std::wstring_view kVerbatim = L"\\\\?\\";
  if (path.starts_with(kVerbatim)) {
    path.erase(0, kVerbatim.size());
  } else if (path.starts_with(L"\\\\")) {
    path.replace(0, 2, L"UNC\\");
  }
  return L"\\??\\" + path;
}

}  // namespace

// The staging file is created with write and delete access and shared for
// reading only, so no other process can open it for writing or delete it;
// it is renamed over the target through the same handle before it is closed.
bool Win32FileSystem::WriteAndReplace(std::string_view staging, std::string_view target,
                                      std::span<const uint8_t> bytes) {
  auto from = Resolve(drives_, staging);
  auto to = Resolve(drives_, target);
  if (!from || !to) return false;
  UniqueFile file(CreateFileW(from->c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  bool done = WriteAll(file.get(), bytes) == bytes.size() && FlushFileBuffers(file.get());
  if (done) done = RenameByHandle(file.get(), nullptr, NtPathOf(*to), true);
  if (!done) DeleteThroughHandle(file.get());
  return done;
}

bool Win32FileSystem::Exists(std::string_view path) {
  auto native = Resolve(drives_, path);
  return native && GetFileAttributesW(native->c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string Win32FileSystem::DisplayPath(std::string_view path) {
  auto native = drives_.ToNative(path);
  return TrimVerbatim(native ? *native : std::string(path));
}

}  // namespace tk::platform::win32

namespace tk::platform {

const char* PathResolutionText() { return "a change is made through the handle of the file judged, never through a link"; }

}  // namespace tk::platform
