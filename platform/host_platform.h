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
  // The host folder for the files remembered from run to run, instead of the
  // default (the user's state folder on POSIX, the temporary folder on
  // Windows). On POSIX a given temporary folder is also the state folder
  // unless this is set.
  std::string stateFolder;
  // The registry file to clean (an export, Wine's text form or a hive; on
  // Windows a hive only, which then stands in for the system's registry),
  // absolute; when empty, the user registry of `winePrefix` when that is set,
  // else the users' hives found on the drives (POSIX) or on the drives and
  // `diskFolders` (Windows, beside its own live registry).
  std::string registryFile;
  std::string winePrefix;
  // Windows only: the folders given to scan as themselves. A folder that
  // holds a Windows disk not running (taken from another machine) has its
  // users' hives cleaned as files; the running Windows' own never are.
  std::vector<std::string> diskFolders;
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
// Where the quarantine lives by default: $XDG_STATE_HOME/tarnkiller/quarantine
// (else ~/.local/state/tarnkiller/quarantine) on POSIX hosts,
// %ProgramData%\TarnKiller\Quarantine on Windows; empty when the variables
// that name it are missing.
std::string DefaultQuarantineFolder();
// The program's own log of every run: %ProgramData%\TarnKiller\TarnKiller.log
// on Windows; empty on POSIX hosts, whose console logs only when asked.
std::string DefaultRunLogFile();

// Nothing when the options cannot be honoured (a drive folder that does not exist).
std::unique_ptr<HostPlatform> CreateHostPlatform(const HostOptions& options, std::string* error);

}  // namespace tk::platform
