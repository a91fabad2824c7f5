/*
 * Checks a second reader's dumps by applying the intended change to the before dump, taken by
 * value, and requiring the result to equal the after dump entry by entry. The key must match
 * exactly one key entry by path, and its values are the non-key entries that follow it up to the
 * next key.
 */
#include "platform/hive/hive_check.h"

#include <algorithm>

namespace tk::platform::hive {

std::string CompareDumps(HiveDump before, const HiveDump& after, const IntendedChange& change) {
  const auto isKey = [&](const HiveDumpEntry& e) { return e.isKey && e.path == change.keyPath; };
  const auto keys = std::count_if(before.begin(), before.end(), isKey);
  if (keys != 1) {
    return "the second reader sees " + std::to_string(keys) + " keys at the path of the key changed, not one";
  }
  const auto key = std::find_if(before.begin(), before.end(), isKey);
  auto valuesEnd = std::next(key);
  while (valuesEnd != before.end() && !valuesEnd->isKey) ++valuesEnd;
  const size_t values = static_cast<size_t>(valuesEnd - std::next(key));
  const auto& cells = change.cells;
  if (cells.kind == ExpectedChange::Kind::kAdd) {
    // An added value goes after the key's last value, so it takes the last place in the key's
    // list, e.g. place 3 for a key whose values were at 0 to 2.
    before.insert(valuesEnd, HiveDumpEntry{false, change.keyPath, change.addedName, cells.type, cells.data});
  } else if (change.valueIndex >= values) {
    return "the second reader does not see the value changed";
  } else if (const auto value = std::next(key, static_cast<std::ptrdiff_t>(change.valueIndex) + 1);
             cells.kind == ExpectedChange::Kind::kRemove) {
    before.erase(value);
  } else {
    value->type = cells.type;
    value->data = cells.data;
  }
  if (before.size() != after.size()) {
    return "the second reader sees " + std::to_string(after.size()) + " keys and values after the change, not " +
           std::to_string(before.size());
  }
  for (size_t i = 0; i < before.size(); ++i) {
    if (!(before[i] == after[i])) return "the second reader sees entry " + std::to_string(i) + " changed";
  }
  return {};
}

}  // namespace tk::platform::hive
