// One run at a time over what runs share: the work folder (the scan's work
// files have fixed names, so two runs of the same user would otherwise
// overwrite each other's) and the state folder (the list file and the notes
// beside it, which each run reads, merges and writes back).
#pragma once

#include <memory>
#include <string>

namespace tk::platform {

// Held for as long as it lives; the system lets it go when the process ends,
// however it ends.
class WorkFolderLock {
 public:
  virtual ~WorkFolderLock() = default;
};

// Takes the lock of `folder` (a host path ending in its separator; the lock
// is the file "tarnkiller.lock" inside it) without waiting. Nothing when
// another run holds it or it cannot be taken; `error` then says which,
// naming the folder by `role` ("work folder").
std::unique_ptr<WorkFolderLock> LockFolder(const std::string& folder, const std::string& role, std::string* error);

inline std::unique_ptr<WorkFolderLock> LockWorkFolder(const std::string& folder, std::string* error) {
  return LockFolder(folder, "work folder", error);
}

// The lock of a whole run: the state folder's, then the work folder's when
// that is another folder. Two runs whose work folders differ (one started
// without XDG_RUNTIME_DIR, say) still share the state folder, and the second
// is refused there. An empty state folder (none could be made; nothing is
// remembered then) is not locked. Taken before the run opens or writes
// anything it shares: the state files, the work files, the log.
std::unique_ptr<WorkFolderLock> LockRun(const std::string& workFolder, const std::string& stateFolder,
                                        std::string* error);

}  // namespace tk::platform
