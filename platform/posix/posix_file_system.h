// The POSIX file services: Windows-form paths through a drive table, and a
// private temporary folder.
#pragma once

#include <sys/types.h>

#include <array>
#include <mutex>
#include <optional>
#include <string>

#include "platform/file_system.h"
#include "platform/posix/beneath.h"
#include "platform/posix/drive_table.h"
#include "platform/posix/private_folder.h"  // MakePrivateTempFolder, MakePrivateStateFolder
#include "platform/posix/unique_fd.h"

namespace tk::platform::posix {

class PosixFileSystem final : public FileSystem {
 public:
  // tempFolder: an absolute host folder, or empty for MakePrivateTempFolder().
  // stateFolder: an absolute host folder, or empty for the temporary folder
  // when one is given and else for MakePrivateStateFolder().
  explicit PosixFileSystem(DriveTable drives, std::string tempFolder = {}, std::string stateFolder = {});

  const DriveTable& drives() const { return drives_; }

  std::string TempFolder() override;
  std::string StateFolder() override;
  DriveType DriveTypeOf(std::string_view root) override;
  std::unique_ptr<DirectoryEnumeration> Enumerate(std::string_view pattern) override;
  // Listings use only their own descriptors and the fixed drive table.
  bool CanListAlongside() const override { return true; }
  std::unique_ptr<File> Open(std::string_view path, OpenMode mode) override;
  bool Append(std::string_view path, std::span<const uint8_t> bytes) override;
  bool SetNormalAttributes(std::string_view path, const FileIdentity* judged = nullptr) override;
  bool CopyMetadata(std::string_view from, std::string_view to, const FileIdentity* judged = nullptr) override;
  bool Remove(std::string_view path, const FileIdentity* judged = nullptr) override;
  bool Copy(std::string_view from, std::string_view to, bool overwrite) override;
  bool Move(std::string_view from, std::string_view to) override;
  bool Replace(std::string_view from, std::string_view to, const FileIdentity* judged = nullptr) override;
  bool Exists(std::string_view path) override;
  std::string DisplayPath(std::string_view path) override;

 private:
  // A path as the folder it is resolved from and the path from there: below
  // a drive's folder (`beneath`: no link followed on the way), or a host
  // path ("/...", the scan's own folders) with `root` AT_FDCWD.
  struct Location {
    int root = -1;
    std::string relative;
    bool beneath = false;
  };
  std::optional<Location> Locate(std::string_view path);
  // The drive's folder, opened once; -1 when it cannot be.
  int DriveRoot(size_t letter);
  UniqueFd OpenAt(const Location& at, int flags, mode_t mode);
  // The folder holding the path's last entry, and that entry's name.
  std::optional<ParentRef> ParentOf(std::string_view path);

  DriveTable drives_;
  std::mutex rootsMutex_;
  std::array<UniqueFd, 26> roots_;
  std::string tempFolder_;
  std::string stateFolder_;
};

}  // namespace tk::platform::posix
