// The depth-first listing of one tree.
#include "scan/tree_listing.h"

#include <new>
#include <utility>

#include "common/ascii_lower.h"
#include "scan/dispatch_file.h"

namespace tk {
namespace {

// What a folder whose listing failed part way tells: the entries after the
// failure are missing, so the folder was not examined in full.
constexpr std::string_view kListedInPart = "the folder could not be listed in full";

}  // namespace

bool FolderListing::Open(platform::FileSystem& files, const std::string& directory, TreeStep& step) {
  std::string prefix = directory;
  if (prefix.empty() || prefix.back() != '\\') prefix += '\\';
  std::unique_ptr<platform::DirectoryEnumeration> listing;
  try {
    listing = files.Enumerate(prefix + "*.*");
  } catch (const std::bad_alloc&) {
    // As any other folder that cannot be listed.
  }
  if (!listing) {
    step.kind = TreeStep::Kind::kNotExamined;
    step.text = directory;
    step.reason = NotExaminedReason::kUnreadable;
    step.why = "the folder cannot be listed";
    return false;
  }
  step.kind = TreeStep::Kind::kEnterFolder;
  step.text = prefix;
  prefix_ = std::move(prefix);
  listing_ = std::move(listing);
  return true;
}

bool FolderListing::NextEntry() {
  bool failed = false;
  try {
    if (listing_->Next(entry_)) return true;
    failed = listing_->Failed();
  } catch (const std::bad_alloc&) {
    failed = true;
  }
  listing_.reset();  // its end, or a failure after which nothing it gives can be trusted
  failedPart_ = failed;
  return false;
}

FolderListing::Entry FolderListing::Next(platform::FileSystem& files, PathFilter* excluded, TreeStep& step) {
  if (failedPart_) {
    // The folder's own place: its path without the closing separator a
    // drive's root keeps.
    failedPart_ = false;
    step.kind = TreeStep::Kind::kNotExamined;
    step.text.assign(prefix_, 0, prefix_.size() > 1 && prefix_[prefix_.size() - 2] != ':' ? prefix_.size() - 1
                                                                                        : prefix_.size());
    step.reason = NotExaminedReason::kUnreadable;
    step.why = kListedInPart;
    return Entry::kStep;
  }
  while (listing_ && NextEntry()) {
    if (entry_.isDotEntry || entry_.isDirectoryLink || entry_.isFileLink) continue;
    if (entry_.unusableName) {
      // Only a place the scan would have examined is one it missed: a file
      // whose name makes it a program, a page, a marker or an autorun file
      // (a screenshot named "12:30:11.png" is not), or a folder, which may
      // hold any of them. The rest is passed over as the walk passes over
      // such files by their names.
      if (excluded != nullptr && excluded->Excludes(prefix_ + entry_.name, entry_.isDirectory)) continue;
      if (!entry_.isDirectory && ClassifyPath(AsciiLowerCopy(prefix_ + entry_.name)) == FileKind::kOther) continue;
      // The name would read as other path components once in its folder's
      // path, so it is told in the host's form: the folder's path, then the
      // name as the host gives it.
      std::string shown = files.DisplayPath(prefix_);
      if (!shown.empty() && shown.back() != '/' && shown.back() != '\\') shown += '/';
      step.kind = TreeStep::Kind::kNotExamined;
      step.text = shown + entry_.name;
      step.reason = NotExaminedReason::kUnreadable;
      step.why = "the name cannot stand in a Windows path";
      return Entry::kStep;
    }
    // The whole path, where something needs it; a file to examine is given
    // by its name alone.
    const bool plainFile = excluded == nullptr && !entry_.isDirectory && !entry_.dataNotLocal;
    if (!plainFile) {
      step.text.assign(prefix_).append(entry_.name);
      if (excluded != nullptr && excluded->Excludes(step.text, entry_.isDirectory)) continue;
      if (entry_.isDirectory) return Entry::kSubfolder;
      if (entry_.dataNotLocal) {
        step.kind = TreeStep::Kind::kNotExamined;
        step.reason = NotExaminedReason::kFileNotLocal;
        step.why = {};
        return Entry::kStep;
      }
    }
    step.kind = TreeStep::Kind::kFile;
    step.text.swap(entry_.name);  // the listing fills the name afresh
    return Entry::kStep;
  }
  if (failedPart_) return Next(files, excluded, step);
  step.kind = TreeStep::Kind::kLeaveFolder;
  step.text.clear();
  return Entry::kEnd;
}

TreeListing::TreeListing(platform::FileSystem& files, PathFilter* excluded, std::string directory)
    : files_(files), excluded_(excluded), root_(std::move(directory)) {}

void TreeListing::Enter(const std::string& directory, TreeStep& step) {
  FolderListing folder;
  if (folder.Open(files_, directory, step)) levels_.push_back(std::move(folder));
}

bool TreeListing::Next(TreeStep& step) {
  if (!started_) {
    started_ = true;
    Enter(root_, step);
    return true;
  }
  if (levels_.empty()) return false;
  switch (levels_.back().Next(files_, excluded_, step)) {
    case FolderListing::Entry::kStep:
      break;
    case FolderListing::Entry::kSubfolder: {
      const std::string directory = std::move(step.text);
      Enter(directory, step);
      break;
    }
    case FolderListing::Entry::kEnd:
      levels_.pop_back();
      break;
  }
  return true;
}

}  // namespace tk
