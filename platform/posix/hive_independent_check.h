// The second reader on POSIX (libregf, which follows Windows' rules,
// segmented data included): it reads the hive before and after the change
// in full (every key, value name, type and data, in order), and the two
// dumps must differ by exactly the intended change.
//
// The reader runs in a child process with a bound on its memory and time:
// whatever a hostile hive makes it do (abort, crash, loop) is a failed
// check, never the scan's end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/hive/hive_check.h"

namespace tk::platform::posix {

using hive::ExpectedChange;

// Empty when the check passed; otherwise why it did not.
std::string CheckChangeIndependently(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                                     const ExpectedChange& change);

// The full dump of a hive as the second reader sees it, one line a key or
// value, in the reader's order; for tests and the fuzz harness. Runs in the
// calling process. Empty with `error` set when the reader fails.
std::vector<std::string> IndependentDump(const std::vector<uint8_t>& hive, std::string* error);

}  // namespace tk::platform::posix
