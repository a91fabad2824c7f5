// A user's registry hive of a Windows disk not running (NTUSER.DAT, the
// default user's DEFAULT), read and changed as a file: its root is the
// user's key (HKEY_CURRENT_USER when that user logs on).
//
// The hive is read whole for every operation and must read whole: a list,
// name or data that cannot be read anywhere makes it read-only with the
// reason, never "absent". A change is made in place in the file (which
// keeps its identity), only after a second reader has read the changed
// hive and found exactly the intended change; otherwise the file is left
// as it was. A hive whose transaction logs hold changes not yet written
// into it is never written. Keys are never added.
//
// The file's access and the second reader belong to the platform.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/hive/hive_check.h"
#include "platform/hive/hive_image.h"
#include "platform/registry.h"

namespace tk::platform::hive {

// A hive file opened for one operation; its handle stays open so that
// what is checked and what is written are the same file.
class OpenHiveFile {
 public:
  virtual ~OpenHiveFile() = default;
  // Empty while the file is still the one read, `length` bytes long;
  // otherwise why not.
  virtual std::string StillAsRead(uint64_t length) = 0;
  virtual bool WriteAt(uint64_t offset, std::span<const uint8_t> bytes) = 0;
  // The count read: fewer than asked at the file's end or on an error.
  virtual size_t ReadAt(uint64_t offset, std::span<uint8_t> out) = 0;
  virtual bool Truncate(uint64_t length) = 0;
  virtual bool Flush() = 0;
};

struct HiveFileRead {
  std::unique_ptr<OpenHiveFile> file;
  std::vector<uint8_t> bytes;
};

// The hive's file on one platform.
class HiveFileAccess {
 public:
  virtual ~HiveFileAccess() = default;
  // The whole file, opened for writing when `write`; refused with the reason
  // when it is anything but a plain local file of a bounded size (a link, a
  // folder, a device, too large, sparse) or cannot be read.
  virtual HiveRead<HiveFileRead> Read(bool write) = 0;
  // The names of the transaction logs that lie beside the file.
  virtual std::vector<std::string> Logs() = 0;
};

// A hive is read whole into memory: larger files are left alone.
inline constexpr uint64_t kMaxHiveSize = uint64_t{256} << 20;

class OfflineHiveRegistry : public Registry {
 public:
  OfflineHiveRegistry(std::unique_ptr<HiveFileAccess> file, std::unique_ptr<HiveChecker> checker);

  // Only the current-user root exists in a user's hive.
  std::unique_ptr<RegistryKey> OpenKey(RegistryRoot root, std::string_view path) override;
  std::unique_ptr<RegistryKey> CreateKey(RegistryRoot root, std::string_view path) override;
  std::string ReadOnlyReason() override;

 private:
  std::unique_ptr<HiveFileAccess> file_;
  std::unique_ptr<HiveChecker> checker_;
};

// Whether `bytes` begin like a hive ("regf").
bool LooksLikeHive(std::string_view bytes);

}  // namespace tk::platform::hive
