// One run at a time in a work folder: the scan's work files have fixed names,
// so two runs of the same user would otherwise overwrite each other's.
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

// Takes the lock of `folder` (a host path ending in its separator) without
// waiting. Nothing when another run holds it or it cannot be taken; `error`
// then says which.
std::unique_ptr<WorkFolderLock> LockWorkFolder(const std::string& folder, std::string* error);

}  // namespace tk::platform
