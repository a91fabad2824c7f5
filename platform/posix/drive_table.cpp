// Drive-letter to host-folder translation.
#include "platform/posix/drive_table.h"


namespace tk::platform::posix {
namespace {

// Letters are taken in either case, as 0 for A through 25 for Z.
std::optional<size_t> LetterIndex(char letter) {
  if (letter >= 'a' && letter <= 'z') return static_cast<size_t>(letter - 'a');
  if (letter >= 'A' && letter <= 'Z') return static_cast<size_t>(letter - 'A');
  return std::nullopt;
}

std::string WithoutTrailingSlashes(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// "." or ".." as a component: a path that could lead above its drive's folder
// (one read from a file, such as the list file) is never translated.
bool HasDotComponent(std::string_view rest) {
  size_t start = 0;
  // Splits on both separators; `<=` also checks the part after the last separator, and `start =
  // end + 1` ends the loop after it.
  while (start <= rest.size()) {
    size_t end = rest.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool DriveTable::Map(char letter, std::string hostFolder) {
  auto index = LetterIndex(letter);
  // Only absolute folders are taken; "/mnt/c/" is kept as "/mnt/c", and mapping a letter again
  // replaces its folder.
  if (!index || hostFolder.empty() || hostFolder.front() != '/') return false;
  folders_[*index] = WithoutTrailingSlashes(std::move(hostFolder));
  return true;
}

std::optional<std::string_view> DriveTable::HostFolderOf(char letter) const {
  auto index = LetterIndex(letter);
  // An empty slot means the letter is not mapped.
  if (!index || folders_[*index].empty()) return std::nullopt;
  return folders_[*index];
}

std::optional<std::string> DriveTable::ToHost(std::string_view path) const {
  // An absolute host path passes unchanged; with C mapped to /mnt/c, "C:\Users\x" becomes
  // "/mnt/c/Users/x", and a drive-relative "C:foo" is refused.
  if (!path.empty() && path.front() == '/') return std::string(path);
  if (path.size() < 2 || path[1] != ':') return std::nullopt;
  auto folder = HostFolderOf(path[0]);
  if (!folder) return std::nullopt;
  std::string host(*folder);
  std::string_view rest = path.substr(2);
  if (!rest.empty() && rest.front() != '\\' && rest.front() != '/') return std::nullopt;
  if (HasDotComponent(rest)) return std::nullopt;
  for (char c : rest) host += (c == '\\') ? '/' : c;
  // "C:\" would give "/mnt/c/"; its slash is dropped, but a drive mapped to "/" keeps "/".
  if (host.size() > 1 && host.back() == '/' && rest.size() <= 1 && folder->size() > 1) host.pop_back();
  return host;
}

std::optional<DrivePath> DriveTable::Below(std::string_view path) const {
  if (path.size() < 2 || path[1] != ':' || !HostFolderOf(path[0])) return std::nullopt;
  std::string_view rest = path.substr(2);
  if (!rest.empty() && rest.front() != '\\' && rest.front() != '/') return std::nullopt;
  if (HasDotComponent(rest)) return std::nullopt;
  // For example "C:\\a\\\\b\\" gives letter index 2 and "a/b"; a bare "C:" gives an empty path,
  // the drive's folder itself.
  DrivePath below{*LetterIndex(path[0]), {}};
  below.relative.reserve(rest.size());
  for (char c : rest) {
    const char separator = c == '\\' ? '/' : c;
    // Empty components ("a\\b", a leading or trailing separator) add nothing.
    if (separator == '/' && (below.relative.empty() || below.relative.back() == '/')) continue;
    below.relative += separator;
  }
  if (!below.relative.empty() && below.relative.back() == '/') below.relative.pop_back();
  return below;
}

std::optional<std::string> DriveTable::FromHost(std::string_view hostPath) const {
  // Letters are tried from A on, and the first whose folder matches wins; a folder matches only at
  // a component boundary, so "/mnt/cd" is not below "/mnt/c", while "/" matches any absolute path.
  for (size_t i = 0; i < folders_.size(); ++i) {
    const std::string& folder = folders_[i];
    if (folder.empty()) continue;
    bool isRoot = folder == "/";
    if (!isRoot && (hostPath.substr(0, folder.size()) != folder ||
                    (hostPath.size() > folder.size() && hostPath[folder.size()] != '/'))) {
      continue;
    }
    if (isRoot && (hostPath.empty() || hostPath.front() != '/')) continue;
    std::string out(1, static_cast<char>('A' + i));
    out += ":\\";
    std::string_view rest = hostPath.substr(isRoot ? 1 : folder.size());
    // "/mnt/c" itself gives "C:\", and "/mnt/c/Users/x" gives "C:\Users\x".
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    for (char c : rest) out += (c == '/') ? '\\' : c;
    return out;
  }
  return std::nullopt;
}

}  // namespace tk::platform::posix
