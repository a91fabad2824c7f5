// The proof a hive change must pass before it is written: a second reader,
// written apart from this program's (libregf, which follows Windows' rules,
// segmented data included), reads the hive before and after the change in
// full (every key, value name, type and data, in order), and the two dumps
// must differ by exactly the intended change.
//
// The reader runs in a child process with a bound on its memory and time:
// whatever a hostile hive makes it do (abort, crash, loop) is a failed
// check, never the scan's end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tk::platform::posix {

struct ExpectedChange {
  enum class Kind { kSetData, kRemove, kAdd };
  Kind kind = Kind::kSetData;
  uint32_t keyCell = 0;         // the key changed
  uint32_t valueCell = 0;       // the value set or removed
  std::string name;             // an added value's name as stored
  uint32_t type = 0;            // the type of the value set or added
  std::string data;             // the new data (set, add)
};

// Empty when the check passed; otherwise why it did not.
std::string CheckChangeIndependently(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                                     const ExpectedChange& change);

// The full dump of a hive as the second reader sees it, one line a key or
// value, in the reader's order; for tests and the fuzz harness. Runs in the
// calling process. Empty with `error` set when the reader fails.
std::vector<std::string> IndependentDump(const std::vector<uint8_t>& hive, std::string* error);

}  // namespace tk::platform::posix
