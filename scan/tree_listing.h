// One directory tree listed depth first, as a flat sequence of steps in the
// order the walk takes them: a folder's entries up to a subfolder, the whole
// subfolder, then the rest of the folder. Listing, following and filtering
// happen here; what is done with each file is the walk's business.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "scan/not_examined.h"
#include "scan/scan_engine.h"

namespace tk {

struct TreeStep {
  enum class Kind {
    kEnterFolder,  // `text` is the folder's path with its closing separator
    kLeaveFolder,  // back to the folder entered before it
    kFile,         // `text` is a file's name in the folder entered last
    kNotExamined,  // `text` is a place the walk passes over, for `reason`
  };
  Kind kind = Kind::kFile;
  std::string text;
  // For kNotExamined: the reason, and what failed (a text that lives as long
  // as the program; empty: the reason's own text).
  NotExaminedReason reason = NotExaminedReason::kUnreadable;
  std::string_view why;
};

class TreeListing {
 public:
  // Lists the tree under `directory` on `files`, leaving out what `excluded`
  // (may be null) names. Neither is changed; both must outlive the listing.
  TreeListing(platform::FileSystem& files, PathFilter* excluded, std::string directory);

  // The next step; false once the tree is done. Only one folder per level of
  // depth is open at a time, as in a recursive walk.
  bool Next(TreeStep& step);

 private:
  struct Level {
    std::string prefix;
    std::unique_ptr<platform::DirectoryEnumeration> listing;
  };

  // Opens a folder (`directory` as the walk names it) as the next level and
  // fills `step` with entering it, or with its being passed over.
  void Open(const std::string& directory, TreeStep& step);

  platform::FileSystem& files_;
  PathFilter* excluded_;
  std::string root_;
  bool started_ = false;
  std::vector<Level> levels_;
  platform::DirEntry entry_;
  std::string fullPath_;
};

}  // namespace tk
