// The file, registry and process services with the safety net between the
// scan and the platform: a front end hands these to the engine in place of
// the platform's own, and the stages never know the difference.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/process_table.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "safety/safety_net.h"

namespace tk::safety {

class GuardedFileSystem final : public platform::FileSystem {
 public:
  GuardedFileSystem(platform::FileSystem& inner, SafetyNet& net) : inner_(inner), net_(net) {}

  std::string TempFolder() override { return inner_.TempFolder(); }
  std::string StateFolder() override { return inner_.StateFolder(); }
  platform::DriveType DriveTypeOf(std::string_view root) override { return inner_.DriveTypeOf(root); }
  // The quarantine folder lists as empty, so the walk never enters it.
  std::unique_ptr<platform::DirectoryEnumeration> Enumerate(std::string_view pattern) override;
  // The hidden folder is fixed before a walk starts.
  bool CanListAlongside() const override { return inner_.CanListAlongside(); }
  std::unique_ptr<platform::File> Open(std::string_view path, platform::OpenMode mode) override;
  // The state and work files are appended to as the inner services do it
  // (report-only leaves the state as it was); any other file goes through
  // Open, so it is kept first.
  bool Append(std::string_view path, std::span<const uint8_t> bytes) override;
  // The judged file is kept before it is patched; in report-only mode the
  // patches are only said.
  bool PatchInPlace(std::string_view path, std::span<const platform::FilePatch> patches,
                    const platform::FileIdentity* judged = nullptr) override;
  bool SetNormalAttributes(std::string_view path, const platform::FileIdentity* judged = nullptr) override;
  // Only the scan's own new files get metadata (a restored host before it is
  // put in place), so there is nothing to keep; report-only changes nothing.
  bool CopyMetadata(std::string_view from, std::string_view to,
                    const platform::FileIdentity* judged = nullptr) override;
  bool Remove(std::string_view path, const platform::FileIdentity* judged = nullptr) override;
  bool Copy(std::string_view from, std::string_view to, bool overwrite) override;
  bool Move(std::string_view from, std::string_view to) override;
  bool Replace(std::string_view from, std::string_view to, const platform::FileIdentity* judged = nullptr) override;
  // As Replace: the file it replaces is kept first; report-only writes nothing.
  bool WriteAndReplace(std::string_view staging, std::string_view target, std::span<const uint8_t> bytes) override;
  bool Exists(std::string_view path) override;
  std::string DisplayPath(std::string_view path) override { return inner_.DisplayPath(path); }

 private:
  // A change that puts other bytes at `to` (a rename or copy over it).
  bool Overwrites(std::string_view from, std::string_view to, bool performed);
  bool Changes(std::string_view path) { return net_.PlaceOf(path) == SafetyNet::Place::kMachine; }

  platform::FileSystem& inner_;
  SafetyNet& net_;
};

class GuardedRegistry final : public platform::Registry {
 public:
  // `location`: where a user's registry lives (a hive or registry file); its
  // values are then named and kept below that path instead of the root's name.
  GuardedRegistry(platform::Registry& inner, SafetyNet& net, std::string location = {})
      : inner_(inner), net_(net), location_(std::move(location)) {}
  std::unique_ptr<platform::RegistryKey> OpenKey(platform::RegistryRoot root, std::string_view path) override;
  std::unique_ptr<platform::RegistryKey> CreateKey(platform::RegistryRoot root, std::string_view path) override;
  std::string ReadOnlyReason() override { return inner_.ReadOnlyReason(); }

 private:
  std::string RootOf(platform::RegistryRoot root) const;

  platform::Registry& inner_;
  SafetyNet& net_;
  std::string location_;
};

class GuardedProcessTable final : public platform::ProcessTable {
 public:
  GuardedProcessTable(platform::ProcessTable& inner, SafetyNet& net) : inner_(inner), net_(net) {}
  std::optional<std::vector<platform::ProcessEntry>> Snapshot() override { return inner_.Snapshot(); }
  platform::OpenResult Open(uint32_t id) override;

 private:
  platform::ProcessTable& inner_;
  SafetyNet& net_;
};

// The three guarded services over a platform's, owned together.
class GuardedServices {
 public:
  GuardedServices(platform::Services inner, SafetyNet& net);
  GuardedServices(const GuardedServices&) = delete;
  GuardedServices& operator=(const GuardedServices&) = delete;
  // The platform's services with files, registry and processes guarded
  // (an absent service stays absent).
  platform::Services services() const { return services_; }

 private:
  std::unique_ptr<GuardedFileSystem> files_;
  std::unique_ptr<GuardedRegistry> registry_;
  std::unique_ptr<GuardedProcessTable> processes_;
  // One guarded registry for each user's registry (a disk's hives, a Wine
  // prefix's user.reg, a file given), and the list the engine sees.
  std::vector<std::unique_ptr<GuardedRegistry>> userRegistries_;
  std::vector<platform::UserRegistry> users_;
  platform::Services services_;
};

// "HKEY_CURRENT_USER" or "HKEY_LOCAL_MACHINE".
const char* RootName(platform::RegistryRoot root);

}  // namespace tk::safety
