// The codes of the report channel through which the matcher and the scan
// tell their owner how far they are; the numbers are the interface. Kept
// below both, so that the signature layer reports without knowing the scan.
#pragma once

#include <cstdint>

#include "common/function_ref.h"

namespace tk {

enum class ReportCode : int32_t {
  kByteProgress = 1,    // the matcher reached a byte position
  kBytesDone = 2,       // the matcher finished its byte pass
  kRuleProgress = 3,    // the matcher evaluates a rule
  kMatchDone = 4,       // the matcher finished
  kExamining = 5,       // a file or module is examined (text)
  kDetected = 6,        // a detection (text)
  kMemoryScanDone = 7,  // the process-memory scan ended
  kTerminated = -1,
  kTerminateFailed = -2,
  kCleaned = -3,
  kCleanFailed = -4,
};

// The matcher's progress callback: (code, value) -> 1 to go on, 0 to stop.
// For codes 5 and 6 the value is the address of a variable holding the
// text's pointer.
using ProgressCallback = FunctionRef<int(int32_t code, intptr_t value)>;

}  // namespace tk
