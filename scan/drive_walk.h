// The file stage: every fixed drive from C: to Z:, walked depth first, each
// file handed to DispatchFile.
#pragma once

#include <string>

#include "scan/scan_context.h"
#include "scan/scan_engine.h"

namespace tk {

// Walks the fixed drives C: to Z: in order; A: and B: are never looked at.
// When the engine names walk roots, those folders are walked instead.
void ScanDrives(ScanEngine& engine, ScanOwner& owner);

// Walks one directory tree depth first in the file system's order, listing
// ahead on every core where the file system allows it. Links and
// junctions to directories are not followed, links to files are left alone,
// and an entry whose name cannot stand in a Windows path is skipped, never
// translated; it is reported as not examined, with its path in the host's
// form, when it is a folder or a file the scan would have examined by its
// name (a program, a page, a marker or an autorun file).
void WalkDirectory(ScanEngine& engine, ScanOwner& owner, const std::string& directory);

}  // namespace tk
