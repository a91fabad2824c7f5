// The run lock as the locks of its folders.
#include "platform/work_folder_lock.h"

#include <vector>

namespace tk::platform {
namespace {

class FolderLocks final : public WorkFolderLock {
 public:
  std::vector<std::unique_ptr<WorkFolderLock>> held;
};

}  // namespace

std::unique_ptr<WorkFolderLock> LockRun(const std::string& workFolder, const std::string& stateFolder,
                                        std::string* error) {
  auto locks = std::make_unique<FolderLocks>();
  if (!stateFolder.empty()) {
    auto state = LockFolder(stateFolder, "state folder", error);
    if (!state) return nullptr;
    locks->held.push_back(std::move(state));
  }
  // Equal folders are locked once, and two empty folders give a lock object that holds nothing.
  if (workFolder != stateFolder) {
    auto work = LockFolder(workFolder, "work folder", error);
    // Returning here drops `locks`, and with it the state folder's lock already taken.
    if (!work) return nullptr;
    locks->held.push_back(std::move(work));
  }
  return locks;
}

}  // namespace tk::platform
