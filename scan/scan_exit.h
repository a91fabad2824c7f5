// What a whole run comes to, as one process exit code: the console scanner
// and the Windows program's hidden mode end with the same codes.
#pragma once

#include <cstdint>

namespace tk {

enum class ScanExit : int {
  kNothingFound = 0,   // nothing found and every place examined
  kAllCleaned = 1,     // found, and every change done (or, reporting only, answered)
  kUsageError = 2,     // usage or start-up error: the scan could not run
  kIncomplete = 3,     // a change failed, or places could not be examined
  kInterrupted = 130,  // stopped by the user
};

// The counts of one run that decide its exit code.
struct RunTally {
  uint64_t detections = 0;
  uint64_t failed = 0;       // changes that failed
  uint64_t notExamined = 0;  // places the scan meant to examine and could not
  bool interrupted = false;
};

// A stop outweighs everything, then anything left undone, then a find.
inline ScanExit ExitCodeOf(const RunTally& tally) {
  if (tally.interrupted) return ScanExit::kInterrupted;
  if (tally.failed > 0 || tally.notExamined > 0) return ScanExit::kIncomplete;
  if (tally.detections > 0) return ScanExit::kAllCleaned;
  return ScanExit::kNothingFound;
}

}  // namespace tk
