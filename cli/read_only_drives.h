// The file service of a preview over drives mounted read-only: every change
// to a file on such a drive fails at once, with "read-only file system" as
// its cause, as it would fail in a real run, so that the preview's rows say
// "would fail" where a real run would fail. Everything else goes to the
// service below unchanged.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace tk::cli {

class ReadOnlyDrives final : public platform::FileSystem {
 public:
  // `letters`: the drives (upper case) whose file system is read-only.
  ReadOnlyDrives(platform::FileSystem& below, std::set<char> letters) : below_(below), letters_(std::move(letters)) {}

  std::string TempFolder() override { return below_.TempFolder(); }
  std::string StateFolder() override { return below_.StateFolder(); }
  platform::DriveType DriveTypeOf(std::string_view root) override { return below_.DriveTypeOf(root); }
  std::unique_ptr<platform::DirectoryEnumeration> Enumerate(std::string_view pattern) override {
    return below_.Enumerate(pattern);
  }
  bool CanListAlongside() const override { return below_.CanListAlongside(); }
  std::unique_ptr<platform::File> Open(std::string_view path, platform::OpenMode mode) override;
  bool Append(std::string_view path, std::span<const uint8_t> bytes) override;
  bool SetNormalAttributes(std::string_view path, const platform::FileIdentity* judged = nullptr) override;
  bool CopyMetadata(std::string_view from, std::string_view to, const platform::FileIdentity* judged = nullptr) override;
  bool Remove(std::string_view path, const platform::FileIdentity* judged = nullptr) override;
  bool Copy(std::string_view from, std::string_view to, bool overwrite) override;
  bool Move(std::string_view from, std::string_view to) override;
  bool Replace(std::string_view from, std::string_view to, const platform::FileIdentity* judged = nullptr) override;
  bool WriteAndReplace(std::string_view staging, std::string_view target, std::span<const uint8_t> bytes) override;
  bool Exists(std::string_view path) override { return below_.Exists(path); }
  std::string DisplayPath(std::string_view path) override { return below_.DisplayPath(path); }
  bool PatchInPlace(std::string_view path, std::span<const platform::FilePatch> patches,
                    const platform::FileIdentity* judged = nullptr) override;

 private:
  // Whether `path` lies on a read-only drive; notes the cause when it does.
  bool Refused(std::string_view path);

  platform::FileSystem& below_;
  std::set<char> letters_;
};

}  // namespace tk::cli
