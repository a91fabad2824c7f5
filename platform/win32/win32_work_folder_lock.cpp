// A folder's lock as a file inside the folder opened with no sharing.
#include <windows.h>

#include "platform/win32/unique_handle.h"
#include "platform/win32/wide_path.h"
#include "platform/work_folder_lock.h"

namespace tk::platform {
namespace {

class ExclusiveFileLock final : public WorkFolderLock {
 public:
  explicit ExclusiveFileLock(win32::UniqueFile handle) : handle_(std::move(handle)) {}

 private:
  win32::UniqueFile handle_;  // closing it lets the lock go
};

}  // namespace

std::unique_ptr<WorkFolderLock> LockFolder(const std::string& folder, const std::string& role, std::string* error) {
  // The folder must already end in its separator, because the file name is appended directly.
  const std::string path = folder + "tarnkiller.lock";
  // Share mode 0 makes any second open of this file fail with ERROR_SHARING_VIOLATION while this
  // handle lives. OPEN_ALWAYS makes the file when it is missing, so only a held lock or some other
  // failure reaches the error branch.
  win32::UniqueFile handle(CreateFileW(win32::Win32Path(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) {
    if (error) {
      *error = GetLastError() == ERROR_SHARING_VIOLATION
                   ? "another run of tarnkiller is using the " + role + " " + folder +
                         "; wait for it to end and start again"
                   : "the lock file " + path + " cannot be opened";
    }
    return nullptr;
  }
  return std::make_unique<ExclusiveFileLock>(std::move(handle));
}

}  // namespace tk::platform
