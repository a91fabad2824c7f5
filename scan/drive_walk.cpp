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
  if (!listing) return;

  platform::DirEntry entry;
  std::string fullPath;
  while (!StopRequested(owner) && listing->Next(entry)) {
    if (entry.isDotEntry || entry.isDirectoryLink) continue;
    fullPath.assign(prefix).append(entry.name);
    if (entry.isDirectory) {
      WalkDirectory(engine, owner, fullPath);
    } else if (entry.dataNotLocal) {
      engine.reporter.ReportNotExamined({NotExaminedReason::kFileNotLocal, fullPath.c_str()});
    } else {
      DispatchFile(engine, owner, fullPath);
    }
  }
}

}  // namespace tk
