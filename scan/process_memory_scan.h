// The process-memory scan: the loaded program image of every process is
// matched against both signature sets, and each process the worm runs in is
// terminated.
#pragma once

#include <cstdint>

#include "scan/scan_context.h"
#include "scan/scan_engine.h"

namespace tk {

// A module image larger than this is not read: no 32-bit process could hold it.
inline constexpr uint64_t kMaxModuleImageSize = 0x80000000;

// Examines the ".exe" modules of every process that can be opened and
// returns how many matched. A process that is refused, or whose modules
// cannot be listed (not one that ended), is reported as not examined, with
// the reason. Reports 5 per module, 6 and then -1 or -2 per
// match, 7 at the end (also after a stop); the matcher reports 1 to 4 through
// the same channel, so a stop request ends a match between two bytes. 0
// without a report when the owner is gone, a matcher is missing, or the
// processes cannot be listed.
int ScanProcessMemory(ScanEngine& engine, ScanOwner& owner);

}  // namespace tk
