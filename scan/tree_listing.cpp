// The depth-first listing of one tree.
#include "scan/tree_listing.h"

#include <utility>

namespace tk {

TreeListing::TreeListing(platform::FileSystem& files, PathFilter* excluded, std::string directory)
    : files_(files), excluded_(excluded), root_(std::move(directory)) {}

void TreeListing::Open(const std::string& directory, TreeStep& step) {
  std::string prefix = directory;
  if (prefix.empty() || prefix.back() != '\\') prefix += '\\';
  auto listing = files_.Enumerate(prefix + "*.*");
  if (!listing) {
    step.kind = TreeStep::Kind::kNotExamined;
    step.text = directory;
    step.reason = NotExaminedReason::kUnreadable;
    step.why = "the folder cannot be listed";
    return;
  }
  step.kind = TreeStep::Kind::kEnterFolder;
  step.text = prefix;
  levels_.push_back(Level{std::move(prefix), std::move(listing)});
}

bool TreeListing::Next(TreeStep& step) {
  if (!started_) {
    started_ = true;
    Open(root_, step);
    return true;
  }
  while (!levels_.empty()) {
    const Level& level = levels_.back();
    if (!level.listing->Next(entry_)) {
      levels_.pop_back();
      step.kind = TreeStep::Kind::kLeaveFolder;
      step.text.clear();
      return true;
    }
    if (entry_.isDotEntry || entry_.isDirectoryLink || entry_.isFileLink) continue;
    if (entry_.unusableName) {
      // The name would read as other path components once in its folder's
      // path, so it is told in the host's form: the folder's path, then the
      // name as the host gives it.
      std::string shown = files_.DisplayPath(level.prefix);
      if (!shown.empty() && shown.back() != '/' && shown.back() != '\\') shown += '/';
      step.kind = TreeStep::Kind::kNotExamined;
      step.text = shown + entry_.name;
      step.reason = NotExaminedReason::kUnreadable;
      step.why = "the name cannot stand in a Windows path";
      return true;
    }
    fullPath_.assign(level.prefix).append(entry_.name);
    if (excluded_ != nullptr && excluded_->Excludes(fullPath_, entry_.isDirectory)) continue;
    if (entry_.isDirectory) {
      Open(fullPath_, step);  // `level` is not used past this point
      return true;
    }
    if (entry_.dataNotLocal) {
      step.kind = TreeStep::Kind::kNotExamined;
      step.text = fullPath_;
      step.reason = NotExaminedReason::kFileNotLocal;
      step.why = {};
      return true;
    }
    step.kind = TreeStep::Kind::kFile;
    step.text.swap(entry_.name);  // the listing fills the name afresh
    return true;
  }
  return false;
}

}  // namespace tk
