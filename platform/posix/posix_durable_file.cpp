// Host files through fopen and fsync; private folders by their mode.
#include <unistd.h>

#include "platform/durable_file.h"

namespace tk::platform {

std::FILE* OpenHostFile(const std::filesystem::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

bool SyncToDisk(std::FILE* file) { return std::fflush(file) == 0 && fsync(fileno(file)) == 0; }

bool MakePrivateFolder(const std::filesystem::path& folder, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder, ec)) {
    if (error) *error = "cannot make the folder " + folder.string();
    return false;
  }
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  if (ec) {
    if (error) *error = "cannot restrict the folder " + folder.string() + " to its owner: " + ec.message();
    return false;
  }
  return true;
}

}  // namespace tk::platform
