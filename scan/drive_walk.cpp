// Drive enumeration and the depth-first directory walk.
#include "scan/drive_walk.h"

#include "platform/file_system.h"
#include "scan/dispatch_file.h"

namespace tk {
namespace {

bool StopRequested(ScanOwner& owner) { return owner.Context().stopRequested.load(std::memory_order_relaxed); }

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
  std::string prefix = directory;
  if (prefix.empty() || prefix.back() != '\\') prefix += '\\';
  auto listing = engine.services.files->Enumerate(prefix + "*.*");
  if (!listing) {
    engine.reporter.ReportNotExamined(directory, "the folder cannot be listed");
    return;
  }

  platform::DirEntry entry;
  std::string fullPath;
  while (!StopRequested(owner) && listing->Next(entry)) {
    if (entry.isDotEntry || entry.isDirectoryLink || entry.isFileLink) continue;
    if (entry.unusableName) {
      // The name would read as other path components once in its folder's
      // path, so it is told in the host's form: the folder's path, then the
      // name as the host gives it.
      std::string shown = engine.services.files->DisplayPath(prefix);
      if (!shown.empty() && shown.back() != '/' && shown.back() != '\\') shown += '/';
      engine.reporter.ReportNotExamined(shown + entry.name, "the name cannot stand in a Windows path");
      continue;
    }
    fullPath.assign(prefix).append(entry.name);
    if (engine.excluded != nullptr && engine.excluded->Excludes(fullPath, entry.isDirectory)) continue;
    if (entry.isDirectory) {
      WalkDirectory(engine, owner, fullPath);
    } else if (entry.dataNotLocal) {
      engine.reporter.ReportNotExamined(UnexaminedPlace{fullPath, {}, NotExaminedReason::kFileNotLocal});
    } else {
      DispatchFile(engine, owner, fullPath);
    }
  }
}

}  // namespace tk
