#include "platform/posix/user_registries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>

#include "common/ascii_lower.h"
#include "platform/posix/file_registry.h"
#include "platform/posix/hive_registry.h"
#include "platform/posix/registry_text.h"

namespace tk::platform::posix {
namespace {

// Enough of a file's start to tell its form.
constexpr size_t kSniffSize = 128;

bool SameName(std::string_view a, std::string_view b) { return AsciiLowerCopy(a) == AsciiLowerCopy(b); }

// The entries of a folder (no "." or ".."), sorted; empty when unreadable.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The children of `folder` named `name` without regard to case (any name
// when empty): real folders only (no symbolic link), or with `anyKind`
// entries of every kind, so that a hive's name on a link, a FIFO, a device
// or a folder is reported by the hive registry instead of passed over.
std::vector<std::string> Children(const std::string& folder, std::string_view name, bool anyKind) {
  std::vector<std::string> found;
  for (const std::string& entry : Entries(folder)) {
    if (!name.empty() && !SameName(entry, name)) continue;
    std::string path = folder + "/" + entry;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) continue;
    if (anyKind || S_ISDIR(info.st_mode)) found.push_back(path);
  }
  return found;
}

std::string LastName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Whether the symbolic link `path` names a place outside `driveFolder`, its
// target read as text (never followed) and taken from the link's folder.
// The system's own links between profile folders (a junction such as
// "All Users" or "Documents and Settings") stay on the disk, where what
// they lead to is met at its own place.
bool LeadsOffTheDisk(const std::string& path, const std::string& driveFolder) {
  std::string target(4096, '\0');
  const ssize_t n = readlink(path.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<size_t>(n) == target.size()) return true;
  target.resize(static_cast<size_t>(n));
  const std::filesystem::path link(path);
  const std::filesystem::path reached = (link.parent_path() / target).lexically_normal();
  const std::filesystem::path drive = std::filesystem::path(driveFolder).lexically_normal();
  auto [driveEnd, reachedAt] = std::mismatch(drive.begin(), drive.end(), reached.begin(), reached.end());
  // A drive folder written with a closing separator ends in an empty part.
  return !(driveEnd == drive.end() || (std::next(driveEnd) == drive.end() && driveEnd->empty()));
}

// The symbolic links among the children of `folder` named `name` (any name
// when empty) that lead off the disk: a profile reached through one would
// be another disk's, so each is found as a hive that is never read.
std::vector<std::string> LinksOffTheDisk(const std::string& folder, std::string_view name,
                                         const std::string& driveFolder) {
  std::vector<std::string> found;
  for (const std::string& entry : Entries(folder)) {
    if (!name.empty() && !SameName(entry, name)) continue;
    std::string path = folder + "/" + entry;
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode) && LeadsOffTheDisk(path, driveFolder)) {
      found.push_back(std::move(path));
    }
  }
  return found;
}

}  // namespace

std::vector<FoundHive> FindUserHives(const std::string& driveFolder, char letter, const ExcludedPath& excluded) {
  // A found entry with its path as the walk names it.
  struct Place {
    std::string host;
    std::string walked;
  };
  // The children named `name` that the user did not exclude.
  auto children = [&](const Place& folder, std::string_view name, bool anyKind) {
    std::vector<Place> found;
    for (std::string& host : Children(folder.host, name, anyKind)) {
      std::string walked = folder.walked + (folder.walked.back() == '\\' ? "" : "\\") + LastName(host);
      struct stat info {};
      const bool isFolder = lstat(host.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
      if (excluded && excluded(walked, isFolder)) continue;
      found.push_back({std::move(host), std::move(walked)});
    }
    return found;
  };
  const Place drive{driveFolder, std::string{letter, ':', '\\'}};
  std::vector<FoundHive> hives;
  // A profile folder, or the folder of profiles, that is a link off the
  // disk is reported in the place of its hive (unless excluded).
  auto linksOff = [&](const Place& folder, std::string_view name) {
    for (std::string& link : LinksOffTheDisk(folder.host, name, driveFolder)) {
      const std::string walked = folder.walked + (folder.walked.back() == '\\' ? "" : "\\") + LastName(link);
      if (excluded && excluded(walked, true)) continue;
      hives.push_back({link, folder.host == driveFolder ? std::string() : LastName(link)});
    }
  };
  for (std::string_view profiles : {"Users", "Documents and Settings"}) {
    linksOff(drive, profiles);
    for (const Place& base : children(drive, profiles, false)) {
      linksOff(base, "");
      for (const Place& user : children(base, "", false)) {
        for (const Place& hive : children(user, "NTUSER.DAT", true)) hives.push_back({hive.host, LastName(user.host)});
      }
    }
  }
  for (const Place& windows : children(drive, "Windows", false)) {
    for (const Place& system : children(windows, "System32", false)) {
      for (const Place& config : children(system, "config", false)) {
        for (const Place& hive : children(config, "DEFAULT", true)) hives.push_back({hive.host, ".DEFAULT"});
      }
    }
  }
  return hives;
}

std::unique_ptr<Registry> OpenRegistryFile(const std::string& file, std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<Registry> {
    if (error) *error = why;
    return nullptr;
  };
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail("cannot open the registry file " + file);
  struct stat info {};
  std::string start(kSniffSize, '\0');
  ssize_t n = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? read(fd, start.data(), start.size()) : -1;
  close(fd);
  if (n < 0) return fail("not a regular file that can be read: " + file);
  start.resize(static_cast<size_t>(n));
  if (LooksLikeHive(start)) return std::make_unique<HiveRegistry>(file);
  if (RegistryText::LooksLike(start)) return std::make_unique<FileRegistry>(file);
  return fail(file +
              " is not a registry: neither an export (REGEDIT4, or version 5.00 in UTF-16), nor Wine's "
              "registry file, nor a hive");
}

}  // namespace tk::platform::posix
