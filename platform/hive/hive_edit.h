// The three changes a scan and a restore make to a hive, planned in memory
// as the bytes they change, in place in the existing cells:
//  - a value's data replaced by data that fit its cell (a shorter text);
//  - a value removed from its key's value list;
//  - a value added, in a new bin appended after the last one.
// Every other cell keeps its bytes; cells no longer referenced stay in use
// (nothing else can point into them by mistake). The header's sequence
// numbers, time and checksum are updated with each change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/hive/hive_image.h"

namespace tk::platform::hive {

// Bytes to write over the file's bytes at `offset`.
struct HivePatch {
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;
};

struct HiveChange {
  std::vector<HivePatch> patches;  // over the existing file, in order
  std::vector<uint8_t> appended;   // written at the file's end first (a new bin), or empty
  std::vector<uint8_t> result;     // the whole hive once changed
};

// `index`: the value's place in `key`'s value list (as HiveImage::Values).
// The value takes `type`.
HiveRead<HiveChange> PlanSetData(const HiveImage& hive, const HiveKey& key, size_t index, uint32_t type,
                                 std::string_view data);
HiveRead<HiveChange> PlanRemoveValue(const HiveImage& hive, const HiveKey& key, size_t index);
HiveRead<HiveChange> PlanAddValue(const HiveImage& hive, const HiveKey& key, const std::u16string& name, uint32_t type,
                                  std::string_view data);

// Refuses a key whose value list names one value twice or whose values
// share a data cell: a change to one of them would change the other too.
std::string SharedCellsIn(const std::vector<HiveValue>& values);

}  // namespace tk::platform::hive
