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

// One folder's entries as the walk's steps, without going into its
// subfolders: the piece of the tree's listing that belongs to the folder.
class FolderListing {
 public:
  enum class Entry {
    kStep,       // `step` is a file or a place not examined
    kSubfolder,  // `step.text` is a subfolder's path as the walk names it
    kEnd,        // the folder is done: `step` leaves it
  };

  // Opens `directory` (as the walk names it) and fills `step` with entering
  // it; false, with `step` telling that it is passed over, when it cannot be
  // listed.
  bool Open(platform::FileSystem& files, const std::string& directory, TreeStep& step);

  // The next entry of the open folder, leaving out what `excluded` (may be
  // null) names. A listing that fails part way (an I/O error, or memory
  // that cannot be had) ends with the folder as a place not examined, then
  // leaves it.
  Entry Next(platform::FileSystem& files, PathFilter* excluded, TreeStep& step);

 private:
  // Reads the next entry into `entry_`; false at the listing's end or
  // failure, which closes it.
  bool NextEntry();

  std::string prefix_;
  std::unique_ptr<platform::DirectoryEnumeration> listing_;
  platform::DirEntry entry_;
  bool failedPart_ = false;  // the listing failed; the folder is still to be said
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
  // Fills `step` with entering `directory` and opens it as the next level,
  // or with its being passed over.
  void Enter(const std::string& directory, TreeStep& step);

  platform::FileSystem& files_;
  PathFilter* excluded_;
  std::string root_;
  bool started_ = false;
  std::vector<FolderListing> levels_;
};

}  // namespace tk
