// The Win32 file services: the system's own drives, or drive letters mapped
// to folders (the console scanner's "scan DIR" and the tests).
#pragma once

#include <windows.h>

#include <array>
#include <mutex>
#include <optional>
#include <string>

#include "platform/file_system.h"
#include "platform/win32/unique_handle.h"

namespace tk::platform::win32 {

// Drive letters standing for folders. When any letter is mapped, only mapped
// letters exist as drives and paths on them are translated before each call.
class DriveMap {
 public:
  // False for a letter outside A to Z or a folder that is not absolute.
  bool Map(char letter, std::string folder);
  bool empty() const;
  // "C:\a\b" on a mapped C: becomes "<folder>\a\b"; every other path passes
  // unchanged. Nothing for an unmapped letter while the map is in use.
  std::optional<std::string> ToNative(std::string_view path) const;
  std::optional<std::string_view> FolderOf(char letter) const;

 private:
  std::array<std::string, 26> folders_;
};

// The prefix that makes Win32 take a path as it stands. Host paths that the
// mapped file system hands out (its temporary folder) carry it, so they are
// never mistaken for a path on a mapped letter.
inline constexpr std::string_view kVerbatimPrefix = "\\\\?\\";

// What one listed entry's attributes and reparse tag (as FindFirstFile gives
// them) mean for the walk. Only mount points (junctions) and symbolic links
// are directory links; other reparse points, such as the folders of cloud
// files, are walked. A file whose data would have to be fetched is not local.
struct EntryKind {
  bool isDirectory = false;
  bool isDirectoryLink = false;
  bool dataNotLocal = false;
};
EntryKind ClassifyEntry(uint32_t attributes, uint32_t reparseTag);

class Win32FileSystem final : public FileSystem {
 public:
  // tempFolder: a folder to use instead of GetTempPathW's. stateFolder: a
  // folder for the remembered files instead of the temporary folder.
  explicit Win32FileSystem(DriveMap drives = {}, std::string tempFolder = {}, std::string stateFolder = {});

  std::string TempFolder() override;
  std::string StateFolder() override;
  DriveType DriveTypeOf(std::string_view root) override;
  std::unique_ptr<DirectoryEnumeration> Enumerate(std::string_view pattern) override;
  // Listings use only their own find handles and the fixed drive map.
  bool CanListAlongside() const override { return true; }
  std::unique_ptr<File> Open(std::string_view path, OpenMode mode) override;
  bool Append(std::string_view path, std::span<const uint8_t> bytes) override;
  bool SetNormalAttributes(std::string_view path, const FileIdentity* judged = nullptr) override;
  bool CopyMetadata(std::string_view from, std::string_view to, const FileIdentity* judged = nullptr) override;
  bool Remove(std::string_view path, const FileIdentity* judged = nullptr) override;
  bool Copy(std::string_view from, std::string_view to, bool overwrite) override;
  bool Move(std::string_view from, std::string_view to) override;
  bool Replace(std::string_view from, std::string_view to, const FileIdentity* judged = nullptr) override;
  bool WriteAndReplace(std::string_view staging, std::string_view target, std::span<const uint8_t> bytes) override;
  bool Exists(std::string_view path) override;
  std::string DisplayPath(std::string_view path) override;

 private:
  // Every path on a drive is opened with its last name taken as it stands
  // (a link or junction there is opened as such) and kept only when the
  // handle lies at the drive folder's place followed by the names asked
  // for: a junction or link anywhere below the drive's folder is refused,
  // never followed. Paths of the host's own folders are not on a drive.
  bool LiesAt(HANDLE handle, std::string_view path);
  std::optional<std::wstring> DriveFolderPlace(char letter);
  // A plain disk file (not a folder, not a name that stands for another
  // place) at `path`, opened with `access` and `disposition`; an invalid
  // handle otherwise (a file this call created is then deleted again).
  UniqueFile OpenFileHere(std::string_view path, const std::wstring& native, DWORD access, DWORD disposition);
  // The folder at `path`, checked the same way.
  UniqueFile OpenFolderHere(std::string_view path);
  // The file at `path` with the identity judged, checked the same way.
  UniqueFile OpenJudged(std::string_view path, const std::wstring& native, DWORD access, const FileIdentity& judged);

  DriveMap drives_;
  std::string tempFolder_;
  std::string stateFolder_;
  // The place of each drive's folder, found once: the folder is opened
  // following links (the user named it), nothing below it is.
  std::mutex placesMutex_;
  std::array<std::optional<std::wstring>, 26> drivePlaces_;
};

}  // namespace tk::platform::win32
