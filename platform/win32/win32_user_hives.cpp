/*
 * Finds the user hive files of a Windows disk given as a folder and tells whether that folder
 * holds the running system. FindUserHives walks fixed folder names level by level through
 * Children, which lists name matches without regard to case in sorted order. Host paths and walked
 * paths are carried side by side, so the caller's exclusion is asked with the walked path while
 * the files are reached through the host path. HoldsRunningWindows compares the volume serial and
 * file index of the system's Windows folder with those of the disk's Windows folder, so the same
 * folder reached by two paths is recognised. OpenOfflineHive wraps a hive file in the offline hive
 * registry.
 */
#include "platform/win32/win32_user_hives.h"

#include <windows.h>

#include <algorithm>
#include <optional>

#include "common/ascii_lower.h"
#include "platform/hive/offline_hive_registry.h"
#include "platform/win32/offline_hive_check.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide_path.h"
#include "platform/win32/win32_hive_file.h"

namespace tk::platform::win32 {
namespace {

bool SameName(std::string_view a, std::string_view b) { return AsciiLowerCopy(a) == AsciiLowerCopy(b); }

// No second separator is added after a folder that already ends in one: "C:\" and "Users" give
// "C:\Users", while "D:\disk" gives "D:\disk\Users".
std::string Join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) return folder + name;
  return folder + "\\" + name;
}

// The children of `folder` named `name` without regard to case (any name
// when empty), sorted: real folders only (no reparse point), or with
// `anyKind` entries of every kind, so that a hive's name on a link or a
// folder is reported by the hive registry instead of passed over.
std::vector<std::string> Children(const std::string& folder, std::string_view name, bool anyKind) {
  std::vector<std::string> found;
  WIN32_FIND_DATAW entry{};
  UniqueFind find(FindFirstFileW(Win32Path(Join(folder, "*")).c_str(), &entry));
  // A folder that cannot be listed gives no children.
  if (!find) return found;
  do {
    const std::string entryName = Utf8FromWide(entry.cFileName);
    if (entryName == "." || entryName == "..") continue;
    if (!name.empty() && !SameName(entryName, name)) continue;
    const bool plainFolder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                             (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (anyKind || plainFolder) found.push_back(Join(folder, entryName));
  } while (FindNextFileW(find.get(), &entry));
  // Sorting makes the order of found hives independent of the order in which the file system lists
  // entries.
  std::sort(found.begin(), found.end());
  return found;
}

// With no separator, find_last_of gives npos and npos + 1 wraps to 0, so the whole path is the
// name.
std::string LastName(const std::string& path) { return path.substr(path.find_last_of("\\/") + 1); }

// The volume and index of a folder, opened as itself.
std::optional<std::pair<DWORD, uint64_t>> FolderIdentity(const std::wstring& native) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder; only attribute access is
  // asked for.
  UniqueFile folder(CreateFileW(native.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!folder || !GetFileInformationByHandle(folder.get(), &info)) return std::nullopt;
  return std::make_pair(info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow);
}

}  // namespace

std::vector<FoundHive> FindUserHives(const std::string& driveFolder, const std::string& walkedFolder,
                                     const ExcludedPath& excluded) {
  // A found entry with its path as the walk names it.
  struct Place {
    std::string host;
    std::string walked;
  };
  // The children named `name` that the user did not exclude.
  auto children = [&](const Place& folder, std::string_view name, bool anyKind) {
    std::vector<Place> found;
    for (std::string& host : Children(folder.host, name, anyKind)) {
      std::string walked = Join(folder.walked, LastName(host));
      // The entry is looked up again so that the exclusion test learns whether it is a folder; an
      // entry whose attributes cannot be read counts as a file.
      const DWORD attributes = GetFileAttributesW(Win32Path(host).c_str());
      const bool isFolder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      if (excluded && excluded(walked, isFolder)) continue;
      found.push_back({std::move(host), std::move(walked)});
    }
    return found;
  };
  // Without a walked name, the drive folder stands for itself.
  const Place drive{driveFolder, walkedFolder.empty() ? driveFolder : walkedFolder};
  std::vector<FoundHive> hives;
  for (std::string_view profiles : {"Users", "Documents and Settings"}) {
    for (const Place& base : children(drive, profiles, false)) {
      for (const Place& user : children(base, "", false)) {
        // The user is the profile folder's name: C:\Users\Default\NTUSER.DAT gives "Default".
        for (const Place& hive : children(user, "NTUSER.DAT", true)) hives.push_back({hive.host, LastName(user.host)});
      }
    }
  }
  for (const Place& windows : children(drive, "Windows", false)) {
    for (const Place& system : children(windows, "System32", false)) {
      for (const Place& config : children(system, "config", false)) {
        for (const Place& hive : children(config, "DEFAULT", true)) hives.push_back({hive.host, ".DEFAULT"});
      }
    }
  }
  return hives;
}

bool HoldsRunningWindows(const std::string& folder) {
  wchar_t system[MAX_PATH + 1];
  const UINT length = GetSystemWindowsDirectoryW(system, MAX_PATH + 1);
  // A zero length is a failure, and a length above MAX_PATH means the buffer was too small.
  if (length == 0 || length > MAX_PATH) return true;  // unknown: taken as the running one
  const auto running = FolderIdentity(system);
  if (!running) return true;
  // Children of any kind are compared, so a link named Windows that leads to the system's folder
  // matches too, as CreateFileW follows it.
  for (const std::string& windows : Children(folder, "Windows", true)) {
    if (FolderIdentity(Win32Path(windows)) == running) return true;
  }
  return false;
}

std::unique_ptr<Registry> OpenOfflineHive(const std::string& file, const std::string& workFolder) {
  return std::make_unique<hive::OfflineHiveRegistry>(OpenWin32HiveFile(file),
                                                     std::make_unique<OfflineHiveCheck>(workFolder, SystemHiveReader()));
}

}  // namespace tk::platform::win32
