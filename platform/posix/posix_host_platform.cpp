// The POSIX host: drive table from the options, private temporary folder,
// the users' registries (a file given, a Wine prefix's, a disk's hives),
// /proc process table.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <optional>

#include "platform/host_platform.h"
#include "platform/posix/hive_registry.h"
#include "platform/posix/user_registries.h"
#include "platform/posix/wine_prefix_registry.h"
#include "platform/posix/iconv_text_codec.h"
#include "platform/posix/posix_file_system.h"
#include "platform/posix/posix_security.h"
#include "platform/posix/proc_process_table.h"
#include "platform/registry.h"

namespace tk::platform {
namespace {

// Owns one user's registry, with the file it came from and the user's name (left empty for a file
// or Wine prefix given directly); Services hands out only raw pointers into it.
struct OwnedUserRegistry {
  std::string location;
  std::string user;
  std::unique_ptr<Registry> registry;
};

// The registries the scan cleans: the file given; else a Wine prefix's
// user.reg; else the users' hives found on the drives.
std::optional<std::vector<OwnedUserRegistry>> UserRegistries(const HostOptions& options, std::string* error) {
  // Only one source is used, in this order: a registry file given wins over a Wine prefix, and a
  // prefix wins over searching the drives.
  std::vector<OwnedUserRegistry> found;
  if (!options.registryFile.empty()) {
    auto registry = posix::OpenRegistryFile(options.registryFile, error);
    // A registry file that cannot be opened fails the whole host, with OpenRegistryFile's reason
    // left in error.
    if (!registry) return std::nullopt;
    found.push_back({options.registryFile, "", std::move(registry)});
    return found;
  }
  if (!options.winePrefix.empty()) {
    std::string file = options.winePrefix + "/user.reg";
    struct stat info {};
    // An excluded or missing user.reg is not an error: the scan simply gets no registry.
    if (options.excluded && options.excluded(file, false)) return found;
    if (stat(file.c_str(), &info) == 0) found.push_back({file, "", posix::OpenWinePrefixRegistry(options.winePrefix)});
    return found;
  }
  // Every mapped drive is searched, so hives from several drives all end up in one list.
  for (const auto& [letter, folder] : options.drives) {
    for (posix::FoundHive& hive : posix::FindUserHives(folder, letter, options.excluded)) {
      found.push_back({hive.file, hive.user, std::make_unique<posix::HiveRegistry>(hive.file)});
    }
  }
  return found;
}

class PosixHostPlatform final : public HostPlatform {
 public:
  // processes_ is given a translator that captures this and reads files_, which is declared before
  // it and so is already built when the translator first runs; host paths under a mapped drive
  // come back as that drive's path, and any other path comes back unchanged.
  PosixHostPlatform(posix::DriveTable drives, std::string tempFolder, std::string stateFolder,
                    std::vector<OwnedUserRegistry> registries)
      : files_(std::move(drives), std::move(tempFolder), std::move(stateFolder)),
        registries_(std::move(registries)),
        processes_([this](std::string_view hostPath) {
          // Modules below a mapped drive are named as the walk names their files.
          auto drivePath = files_.drives().FromHost(hostPath);
          return drivePath ? *drivePath : std::string(hostPath);
        }) {}
  // Rebuilds users_ from registries_ on each call; the returned pointers lead into this object, so
  // it must outlive the services it hands out.
  platform::Services Services() override {
    platform::Services services;
    services.files = &files_;
    services.text = &text_;
    users_.clear();
    for (const OwnedUserRegistry& owned : registries_) users_.push_back({owned.location, owned.user, owned.registry.get()});
    services.userRegistries = users_;
    services.processes = &processes_;
    services.security = &security_;
    return services;
  }

 private:
  posix::PosixFileSystem files_;
  posix::IconvTextCodec text_;
  std::vector<OwnedUserRegistry> registries_;
  std::vector<UserRegistry> users_;
  // Each process it opens keeps a reference to the translator it was built with.
  posix::ProcProcessTable processes_;
  posix::PosixSecurity security_;
};

}  // namespace

// On POSIX the drive table comes only from the options, as CreateHostPlatform maps only
// options.drives.
bool HostHasOwnDrives() { return false; }
std::string DefaultQuarantineFolder() {
  // Only an absolute XDG_STATE_HOME or HOME is used; with neither, the result is empty.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
    return std::string(state) + "/tarnkiller/quarantine";
  }
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    return std::string(home) + "/.local/state/tarnkiller/quarantine";
  }
  return {};
}

std::string DefaultRunLogFile() { return {}; }

// The POSIX defaults are the user's own already.
std::string UsersOwnDataFolder() { return {}; }

std::vector<std::pair<char, std::string>> WinePrefixDrives(const std::string& prefix) {
  std::vector<std::pair<char, std::string>> drives;
  // Each dosdevices link from "a:" to "z:" is resolved; a link that is missing, dangling or not
  // leading to a folder is skipped, so letters may have gaps.
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    std::string link = prefix + "/dosdevices/" + letter + ":";
    char resolved[PATH_MAX];
    if (realpath(link.c_str(), resolved) == nullptr) continue;
    struct stat info {};
    if (stat(resolved, &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    std::string folder(resolved);
    if (folder == "/") continue;  // the whole host file system is not a Windows drive
    // The letter is upper-cased, e.g. 'c' - 'a' + 'A' gives 'C'.
    drives.emplace_back(static_cast<char>(letter - 'a' + 'A'), folder);
  }
  return drives;
}

std::unique_ptr<HostPlatform> CreateHostPlatform(const HostOptions& options, std::string* error) {
  posix::DriveTable drives;
  for (const auto& [letter, folder] : options.drives) {
    struct stat info {};
    // A drive fails when its folder is not an existing folder or the table refuses to map it; the
    // first such drive ends creation.
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !drives.Map(letter, folder)) {
      if (error) *error = "not a folder for drive " + std::string(1, letter) + ": " + folder;
      return nullptr;
    }
  }
  auto registries = UserRegistries(options, error);
  if (!registries) return nullptr;
  auto host = std::make_unique<PosixHostPlatform>(std::move(drives), options.tempFolder, options.stateFolder,
                                                  std::move(*registries));
  // The private temporary folder is made while the file system is built, so an empty TempFolder
  // here means no safe folder could be made and the host is refused.
  if (host->Services().files->TempFolder().empty()) {
    if (error) *error = "no private temporary folder can be made (set XDG_RUNTIME_DIR or HOME)";
    return nullptr;
  }
  return host;
}

}  // namespace tk::platform
