// Host files through fopen and fsync; private folders by their mode.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/durable_file.h"
#include "platform/posix/private_folder.h"

namespace tk::platform {

std::FILE* OpenHostFile(const std::filesystem::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

bool SyncToDisk(std::FILE* file) { return std::fflush(file) == 0 && fsync(fileno(file)) == 0; }

bool MakePrivateFolder(const std::filesystem::path& folder, std::string* error) {
  // Reached without others' links and changed through its descriptor, so a
  // link planted in its place never has its target made private instead.
  posix::UniqueFd fd = posix::OpenFolderWithoutLinks(folder.string(), true, error);
  if (!fd.valid()) return false;
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || info.st_uid != geteuid()) {
    if (error) *error = "the folder " + folder.string() + " belongs to another user";
    return false;
  }
  if ((info.st_mode & 077) != 0 && fchmod(fd.get(), 0700) != 0) {
    if (error) *error = "cannot restrict the folder " + folder.string() + " to its owner: " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace tk::platform
