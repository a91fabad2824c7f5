// Drive letters mapped to host folders, like a Wine prefix's dosdevices.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tk::platform::posix {

// A drive path as its letter's index (0 for A) and the path below the
// drive's folder, host separators, no leading one ("dir/file.exe"; empty for
// the drive's root).
struct DrivePath {
  size_t letter = 0;
  std::string relative;
};

class DriveTable {
 public:
  // Maps letter (either case) to an absolute host folder; false for a letter
  // outside A to Z or a folder that is not absolute.
  bool Map(char letter, std::string hostFolder);
  // The host folder of the letter, or nothing when it is not mapped.
  std::optional<std::string_view> HostFolderOf(char letter) const;
  // Translates "C:\a\b" (or "C:/a/b", "C:") to host form; absolute host paths
  // ("/...") pass unchanged. Nothing for an unmapped letter, another form, or
  // a "." or ".." component (which could lead above the drive's folder).
  std::optional<std::string> ToHost(std::string_view path) const;
  // Splits "C:\a\b" (or "C:/a/b", "C:") into its drive and the path below it;
  // nothing for a host path, an unmapped letter, another form or a "." or
  // ".." component.
  std::optional<DrivePath> Below(std::string_view path) const;
  // Translates a host path below a mapped folder back to "C:\a\b" form.
  std::optional<std::string> FromHost(std::string_view hostPath) const;

 private:
  std::array<std::string, 26> folders_;
};


}  // namespace tk::platform::posix
