// The executable branch of the per-file dispatch: deletes files that are the
// worm and restores infected files to the host program the worm wrapped.
#pragma once

#include <string_view>

#include "scan/scan_context.h"
#include "scan/scan_engine.h"

namespace tk {

// Splits the file into its images. A single image that is the worm is
// deleted. In a file of several images every image but the last is a
// candidate; when one is the worm, or the file carries the infection
// trailer, the last image (the host) replaces the file without its trailer,
// and is deleted in turn if it is itself the worm. Each detection is
// reported (code 6) with its outcome (-3 done, -4 failed).
void HandleExecutable(ScanEngine& engine, ScanOwner& owner, std::string_view path);

}  // namespace tk
