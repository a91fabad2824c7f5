// The Win32 host: the system's drives (or the folders the options map), the
// registry (and the users' hives of the disks given as folders), the process
// table, the token, code page 936 and downloads.
#include <windows.h>

#include "platform/hive/offline_hive_registry.h"
#include "platform/host_platform.h"
#include "platform/win32/win32_downloader.h"
#include "platform/win32/win32_file_system.h"
#include "platform/win32/win32_process_table.h"
#include "platform/win32/win32_registry.h"
#include "platform/win32/win32_security.h"
#include "platform/win32/win32_text_codec.h"
#include "platform/win32/win32_user_hives.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide_path.h"

namespace tk::platform {
namespace {

struct OwnedUserRegistry {
  std::string location;
  std::string user;
  std::unique_ptr<Registry> registry;
};

class Win32HostPlatform final : public HostPlatform {
 public:
  Win32HostPlatform(win32::DriveMap drives, std::string tempFolder, std::string stateFolder)
      : files_(std::move(drives), std::move(tempFolder), std::move(stateFolder)) {}
  platform::Services Services() override {
    platform::Services services;
    services.files = &files_;
    services.text = &text_;
    services.registry = onlyRegistryFile_ ? nullptr : &registry_;
    services.processes = &processes_;
    services.security = &security_;
    services.downloads = &downloads_;
    users_.clear();
    // The disks' hives are cleaned along with the running system's own
    // current user, which a scan with no hive found cleans alone.
    if (!registries_.empty() && !onlyRegistryFile_) users_.push_back({"HKEY_CURRENT_USER", "", &registry_});
    for (const OwnedUserRegistry& owned : registries_) users_.push_back({owned.location, owned.user, owned.registry.get()});
    services.userRegistries = users_;
    return services;
  }

  // The hive file given is the only registry (a value kept from it goes
  // back there, never into the running system's).
  void UseRegistryFile(std::string file) {
    registries_.clear();
    registries_.push_back({file, "", win32::OpenOfflineHive(file, files_.TempFolder())});
    onlyRegistryFile_ = true;
  }

  // The users' hives of a disk given as a folder, unless it holds the
  // running Windows (whose hives are live).
  void AddDiskHives(const std::string& folder, const std::string& walked, const win32::ExcludedPath& excluded) {
    if (win32::HoldsRunningWindows(folder)) return;
    for (win32::FoundHive& hive : win32::FindUserHives(folder, walked, excluded)) {
      registries_.push_back({hive.file, hive.user, win32::OpenOfflineHive(hive.file, files_.TempFolder())});
    }
  }

 private:
  win32::Win32FileSystem files_;
  win32::Win32TextCodec text_;
  win32::Win32Registry registry_;
  win32::Win32ProcessTable processes_;
  win32::Win32Security security_;
  win32::Win32Downloader downloads_;
  std::vector<OwnedUserRegistry> registries_;
  std::vector<UserRegistry> users_;
  bool onlyRegistryFile_ = false;
};

bool IsFolder(const std::string& path) {
  DWORD attributes = GetFileAttributesW(win32::Win32Path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A folder an environment variable names, as UTF-8; empty when it is missing.
std::string FolderFromEnvironment(const wchar_t* variable) {
  wchar_t wide[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(variable, wide, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  return win32::Utf8FromWide(std::wstring_view(wide, length));
}

// Where the quarantine and the log live. An administrator's run keeps them
// in %ProgramData%\TarnKiller, which only administrators change; a run
// without those rights (a declined elevation) cannot write there and keeps
// them in the user's own %LOCALAPPDATA%\TarnKiller instead, so that its
// changes can still be undone, by that user alone.
std::string DataFolder() {
  const std::string base = FolderFromEnvironment(win32::IsUserAdmin() ? L"ProgramData" : L"LOCALAPPDATA");
  return base.empty() ? base : base + "\\TarnKiller";
}

}  // namespace

bool HostHasOwnDrives() { return true; }
std::string DefaultQuarantineFolder() {
  const std::string base = DataFolder();
  return base.empty() ? base : base + "\\Quarantine";
}

std::string DefaultRunLogFile() {
  const std::string base = DataFolder();
  return base.empty() ? base : base + "\\TarnKiller.log";
}

std::string UsersOwnDataFolder() { return win32::IsUserAdmin() ? std::string() : DataFolder(); }

std::vector<std::pair<char, std::string>> WinePrefixDrives(const std::string&) {
  return {};  // Windows has drives of its own, not a prefix's
}

std::unique_ptr<HostPlatform> CreateHostPlatform(const HostOptions& options, std::string* error) {
  win32::DriveMap drives;
  for (const auto& [letter, folder] : options.drives) {
    if (!IsFolder(folder) || !drives.Map(letter, folder)) {
      if (error) *error = "not a folder for drive " + std::string(1, letter) + ": " + folder;
      return nullptr;
    }
  }
  auto host = std::make_unique<Win32HostPlatform>(std::move(drives), options.tempFolder, options.stateFolder);
  if (host->Services().files->TempFolder().empty()) {
    if (error) *error = "the temporary folder cannot be found";
    return nullptr;
  }
  if (!options.registryFile.empty()) {
    std::string start(4, '\0');
    win32::UniqueFile file(CreateFileW(win32::Win32Path(options.registryFile).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    DWORD got = 0;
    if (!file || !ReadFile(file.get(), start.data(), 4, &got, nullptr) || !hive::LooksLikeHive(start.substr(0, got))) {
      if (error) *error = options.registryFile + " is not a registry hive (the only registry file Windows cleans)";
      return nullptr;
    }
    host->UseRegistryFile(options.registryFile);
    return host;
  }
  // The walk names a mapped drive's files by its letter, a folder walked as
  // itself by its own path; the user's exclusions are asked in those names.
  for (const auto& [letter, folder] : options.drives) {
    host->AddDiskHives(folder, std::string{letter, ':', '\\'}, options.excluded);
  }
  for (const std::string& folder : options.diskFolders) host->AddDiskHives(folder, folder, options.excluded);
  return host;
}

}  // namespace tk::platform
