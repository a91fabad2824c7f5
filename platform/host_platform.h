// The services of the system the program runs on, made once by a front end.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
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
  // What the user left out of the scan (the console's --exclude and
  // --exclude-dir), for the registries found by looking (POSIX: the hives on
  // the drives, asked with their paths as the walk names them, folder by
  // folder; a Wine prefix's user.reg, asked with its host path). Empty:
  // nothing is left out. A registry file given is never left out.
  std::function<bool(std::string_view path, bool isDirectory)> excluded;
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
// (else ~/.local/state/tarnkiller/quarantine) on POSIX hosts; on Windows
// %ProgramData%\TarnKiller\Quarantine for an administrator, the user's own
// %LOCALAPPDATA%\TarnKiller\Quarantine for a run without those rights; empty
// when the variables that name it are missing.
std::string DefaultQuarantineFolder();
// The program's own log of every run: TarnKiller.log in the same folder as
// the quarantine on Windows; empty on POSIX hosts, whose console logs only
// when asked.
std::string DefaultRunLogFile();
// Windows, without administrator rights: the user's own folder that holds
// the quarantine and the log in place of the shared one (said to the user).
// Empty otherwise.
std::string UsersOwnDataFolder();

// Nothing when the options cannot be honoured (a drive folder that does not exist).
std::unique_ptr<HostPlatform> CreateHostPlatform(const HostOptions& options, std::string* error);

}  // namespace tk::platform
