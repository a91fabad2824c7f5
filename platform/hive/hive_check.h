// The proof a hive change must pass before it is written: a second reader,
// written apart from this program's, reads the hive before and after the
// change in full (every key, value name, type and data, in order), and the
// two readings must differ by exactly the intended change. Each platform
// brings its own reader behind HiveChecker.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tk::platform::hive {

// The change as cells of the hive, for a reader that names them.
struct ExpectedChange {
  enum class Kind { kSetData, kRemove, kAdd };
  Kind kind = Kind::kSetData;
  uint32_t keyCell = 0;         // the key changed
  uint32_t valueCell = 0;       // the value set or removed
  std::string name;             // an added value's name as stored
  uint32_t type = 0;            // the type of the value set or added
  std::string data;             // the new data (set, add)
};

// The change as the key's path and the value's place, for a reader that
// sees names only (the system's registry calls).
struct IntendedChange {
  ExpectedChange cells;
  std::vector<std::u16string> keyPath;  // the names from the root down, as stored
  size_t valueIndex = 0;                // the value's place in its key's list (set, remove)
  std::u16string addedName;             // an added value's name
};

class HiveChecker {
 public:
  virtual ~HiveChecker() = default;
  // Empty when the second reader found exactly `change` between the two
  // hives; otherwise why not (any failure of the reader included).
  virtual std::string Check(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                            const IntendedChange& change) = 0;
};

// One key or value of a reader's full reading of a hive.
struct HiveDumpEntry {
  bool isKey = false;
  std::vector<std::u16string> path;  // the key's (or the value's key's) names from the root down
  std::u16string name;               // a value's name
  uint32_t type = 0;
  std::string data;
  bool operator==(const HiveDumpEntry&) const = default;
};

// A full reading in the reader's order: a key, its values in their order,
// then each of its subkeys the same way.
using HiveDump = std::vector<HiveDumpEntry>;

// Empty when `after` is `before` changed exactly as `change` says (the key
// found by its path, which names exactly one key; the value by its place).
std::string CompareDumps(HiveDump before, const HiveDump& after, const IntendedChange& change);

}  // namespace tk::platform::hive
