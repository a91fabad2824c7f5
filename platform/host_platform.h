// The services of the system the program runs on, made once by a front end.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/services.h"

namespace tk::platform {

struct HostOptions {
  // Drive letters and the host folders they stand for (POSIX only; on Windows
  // the drives are the system's own).
  std::vector<std::pair<char, std::string>> drives;
  // The host's temporary folder to use instead of the private default.
  std::string tempFolder;
  // The file that holds the registry (POSIX only; Windows has its own);
  // empty for the default under the user's state folder.
  std::string registryFile;
};

// Owns the services; Services() hands out non-owning references.
class HostPlatform {
 public:
  virtual ~HostPlatform() = default;
  virtual platform::Services Services() = 0;
};

// The drives of a Wine prefix: each "dosdevices/x:" link to a folder, except
// one that maps the whole host file system. Empty where there is no prefix
// (and on Windows, whose drives are its own).
std::vector<std::pair<char, std::string>> WinePrefixDrives(const std::string& prefix);

// True where the system has drives of its own (Windows): a scan with no
// folders walks them and cleans the system's registry.
bool HostHasOwnDrives();

// Nothing when the options cannot be honoured (a drive folder that does not exist).
std::unique_ptr<HostPlatform> CreateHostPlatform(const HostOptions& options, std::string* error);

}  // namespace tk::platform
