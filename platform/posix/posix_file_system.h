// The POSIX file services: Windows-form paths through a drive table, and a
// private temporary folder.
#pragma once

#include <string>

#include "platform/file_system.h"
#include "platform/posix/drive_table.h"

namespace tk::platform::posix {

// Creates (when missing) and returns the private temporary folder: a folder
// "tarnkiller" of mode 0700 owned by this user under $XDG_RUNTIME_DIR, or else
// under $XDG_CACHE_HOME or ~/.cache. Never a shared world-writable folder used
// directly, so the engine's fixed names cannot be planted as links by others.
// Empty when no such folder can be made safe.
std::string MakePrivateTempFolder();

// Creates (when missing) and returns the state folder: "tarnkiller" under
// $XDG_STATE_HOME, or else under ~/.local/state, mode 0700 and owned by this
// user. Empty when no such folder can be made safe.
std::string MakePrivateStateFolder();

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
  bool SetNormalAttributes(std::string_view path) override;
  bool CopyMetadata(std::string_view from, std::string_view to) override;
  bool Remove(std::string_view path) override;
  bool Copy(std::string_view from, std::string_view to, bool overwrite) override;
  bool Move(std::string_view from, std::string_view to) override;
  bool Replace(std::string_view from, std::string_view to) override;
  bool Exists(std::string_view path) override;
  std::string DisplayPath(std::string_view path) override;

 private:
  DriveTable drives_;
  std::string tempFolder_;
  std::string stateFolder_;
};

}  // namespace tk::platform::posix
