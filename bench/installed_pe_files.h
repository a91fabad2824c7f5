// The PE files Wine and mingw-w64 install on this machine: real programs and
// libraries for benchmarks that need ordinary Windows executables.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tk::bench {

struct InstalledPeFile {
  std::filesystem::path path;
  std::string root;  // the folder it was found under
};

// Every .dll and .exe under the known folders, folder by folder in this
// order, sorted by path within each. Their contents are not checked.
inline std::vector<InstalledPeFile> InstalledPeFiles() {
  std::vector<InstalledPeFile> found;
  for (const char* root : {"/usr/lib/x86_64-linux-gnu/wine/i386-windows", "/usr/lib/x86_64-linux-gnu/wine",
                           "/usr/lib/gcc/x86_64-w64-mingw32", "/usr/lib/gcc/i686-w64-mingw32"}) {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string ext = it->path().extension().string();
      if (it->is_regular_file(ec) && (ext == ".dll" || ext == ".exe")) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (auto& file : files) found.push_back({std::move(file), root});
  }
  return found;
}

}  // namespace tk::bench
