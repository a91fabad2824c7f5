// The POSIX host: drive table from the options, private temporary folder,
// file-backed registry, /proc process table.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "platform/host_platform.h"
#include "platform/posix/file_registry.h"
#include "platform/posix/iconv_text_codec.h"
#include "platform/posix/posix_file_system.h"
#include "platform/posix/posix_security.h"
#include "platform/posix/proc_process_table.h"

namespace tk::platform {
namespace {

class PosixHostPlatform final : public HostPlatform {
 public:
  PosixHostPlatform(posix::DriveTable drives, std::string tempFolder, std::string registryFile)
      : files_(std::move(drives), std::move(tempFolder)),
        registry_(std::move(registryFile)),
        processes_([this](std::string_view hostPath) {
          // Modules below a mapped drive are named as the walk names their files.
          auto drivePath = files_.drives().FromHost(hostPath);
          return drivePath ? *drivePath : std::string(hostPath);
        }) {}
  platform::Services Services() override {
    platform::Services services;
    services.files = &files_;
    services.text = &text_;
    services.registry = &registry_;
    services.processes = &processes_;
    services.security = &security_;
    return services;
  }

 private:
  posix::PosixFileSystem files_;
  posix::IconvTextCodec text_;
  posix::FileRegistry registry_;
  posix::ProcProcessTable processes_;
  posix::PosixSecurity security_;
};

}  // namespace

bool HostHasOwnDrives() { return false; }

std::vector<std::pair<char, std::string>> WinePrefixDrives(const std::string& prefix) {
  std::vector<std::pair<char, std::string>> drives;
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    std::string link = prefix + "/dosdevices/" + letter + ":";
    char resolved[PATH_MAX];
    if (realpath(link.c_str(), resolved) == nullptr) continue;
    struct stat info {};
    if (stat(resolved, &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    std::string folder(resolved);
    if (folder == "/") continue;  // the whole host file system is not a Windows drive
    drives.emplace_back(static_cast<char>(letter - 'a' + 'A'), folder);
  }
  return drives;
}

std::unique_ptr<HostPlatform> CreateHostPlatform(const HostOptions& options, std::string* error) {
  posix::DriveTable drives;
  for (const auto& [letter, folder] : options.drives) {
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !drives.Map(letter, folder)) {
      if (error) *error = "not a folder for drive " + std::string(1, letter) + ": " + folder;
      return nullptr;
    }
  }
  std::string registryFile = options.registryFile.empty() ? posix::DefaultRegistryFile() : options.registryFile;
  if (registryFile.empty() || registryFile.front() != '/') {
    if (error) *error = "no registry file: give an absolute path, or set XDG_STATE_HOME or HOME";
    return nullptr;
  }
  auto host = std::make_unique<PosixHostPlatform>(std::move(drives), options.tempFolder, std::move(registryFile));
  if (host->Services().files->TempFolder().empty()) {
    if (error) *error = "no private temporary folder can be made (set XDG_RUNTIME_DIR or HOME)";
    return nullptr;
  }
  return host;
}

}  // namespace tk::platform
