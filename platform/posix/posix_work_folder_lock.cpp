// A folder's lock as an flock on a file inside the folder.
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/unique_fd.h"
#include "platform/work_folder_lock.h"

namespace tk::platform {
namespace {

class FlockLock final : public WorkFolderLock {
 public:
  explicit FlockLock(posix::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  posix::UniqueFd fd_;  // closing it lets the lock go
};

}  // namespace

// The lock file's name is appended with no separator, so folder must end with '/', as the folders
// from EnsurePrivateFolder do. O_NOFOLLOW refuses a planted link at the lock file's own name.
std::unique_ptr<WorkFolderLock> LockFolder(const std::string& folder, const std::string& role, std::string* error) {
  const std::string path = folder + "tarnkiller.lock";
  posix::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    if (error) *error = "the lock file " + path + " cannot be opened: " + std::strerror(errno);
    return nullptr;
  }
  // LOCK_NB makes a lock held by another run fail at once with EWOULDBLOCK instead of waiting; any
  // other errno is reported as a locking failure.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (error) {
      *error = errno == EWOULDBLOCK ? "another run of tarnkiller is using the " + role + " " + folder +
                                          "; wait for it to end and start again"
                                    : "the lock file " + path + " cannot be locked: " + std::strerror(errno);
    }
    return nullptr;
  }
  // The lock lasts as long as the returned object.
  return std::make_unique<FlockLock>(std::move(fd));
}

}  // namespace tk::platform
