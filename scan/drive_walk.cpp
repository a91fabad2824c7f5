// Drive enumeration and the depth-first directory walk.
#include "scan/drive_walk.h"

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "scan/dispatch_file.h"
#include "scan/listing_ahead.h"
#include "scan/tree_listing.h"

namespace tk {
namespace {

bool StopRequested(ScanOwner& owner) { return owner.Context().stopRequested.load(std::memory_order_relaxed); }

// What the walk keeps of each folder it is in.
struct OpenFolder {
  explicit OpenFolder(std::string folderPrefix) : prefix(std::move(folderPrefix)), classifier(prefix) {}
  std::string prefix;
  FolderClassifier classifier;
};

// Takes the tree's steps from `next` and acts on them in order.
template <typename NextStep>
void WalkSteps(ScanEngine& engine, ScanOwner& owner, NextStep&& next) {
  std::vector<OpenFolder> folders;
  std::string fullPath;
  TreeStep step;
  while (owner.IsAlive() && !StopRequested(owner) && next(step)) {
    switch (step.kind) {
      case TreeStep::Kind::kEnterFolder:
        folders.emplace_back(std::move(step.text));
        break;
      case TreeStep::Kind::kLeaveFolder:
        folders.pop_back();
        break;
      case TreeStep::Kind::kNotExamined:
        engine.reporter.ReportNotExamined(UnexaminedPlace{step.text, step.why, step.reason});
        break;
      case TreeStep::Kind::kFile: {
        OpenFolder& folder = folders.back();
        fullPath.assign(folder.prefix).append(step.text);
        DispatchFile(engine, owner, fullPath, folder.classifier.Classify(step.text));
        break;
      }
    }
  }
}

}  // namespace

void ScanDrives(ScanEngine& engine, ScanOwner& owner) {
  if (!owner.IsAlive()) return;
  if (!engine.walkRoots.empty()) {
    for (const std::string& root : engine.walkRoots) {
      if (StopRequested(owner)) break;
      WalkDirectory(engine, owner, root);
    }
    return;
  }
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    if (StopRequested(owner)) break;
    const std::string root{letter, ':', '\\'};
    if (engine.services.files->DriveTypeOf(root) == platform::DriveType::kFixed) {
      WalkDirectory(engine, owner, root);
    }
  }
}

void WalkDirectory(ScanEngine& engine, ScanOwner& owner, const std::string& directory) {
  if (!owner.IsAlive()) return;
  platform::FileSystem& files = *engine.services.files;
  try {
    // With a single core, another thread would only take turns with the walk.
    if (files.CanListAlongside() && ListingAhead::DefaultHelpers() > 0) {
      ListingAhead ahead(files, engine.excluded, directory);
      WalkSteps(engine, owner, [&](TreeStep& step) { return ahead.Next(step); });
    } else {
      TreeListing tree(files, engine.excluded, directory);
      WalkSteps(engine, owner, [&](TreeStep& step) { return tree.Next(step); });
    }
  } catch (const std::bad_alloc&) {
    // The listing itself ran out of memory (a folder's failing listing is a
    // step of its own): the rest of the tree is not walked, and the tree is
    // said to be examined in part rather than left out unsaid.
    engine.reporter.ReportNotExamined(
        UnexaminedPlace{directory, "the folder could not be listed in full", NotExaminedReason::kUnreadable});
  }
}

}  // namespace tk
