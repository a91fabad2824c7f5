// The unpacker dispatcher.
#include "unpack/unpacker_table.h"

namespace tk {

// Stops at the first entry that returns exactly 1; any other value, 0 or not, moves on to the next
// entry.
int RunUnpackers(std::span<const UnpackerEntry> table, platform::FileSystem& files, const char* inputPath,
                 const char* outputPath) {
  if (inputPath == nullptr || outputPath == nullptr) return 0;
  for (UnpackerEntry entry : table) {
    // Empty slots, such as UnpackerTable's last one, are passed over.
    if (entry == nullptr) continue;
    if (entry(files, inputPath, outputPath) == 1) return 1;
  }
  return 0;
}

int RunUnpackers(platform::FileSystem& files, const char* inputPath, const char* outputPath) {
  return RunUnpackers(UnpackerTable, files, inputPath, outputPath);
}

bool AnyUnpackerMayOwn(ByteView inputBytes) {
  for (size_t slot = 0; slot < UnpackerTable.size(); ++slot) {
    if (UnpackerTable[slot] == nullptr) continue;
    // A slot that has an entry but no probe cannot rule anything out, so it counts as a possible
    // owner.
    if (UnpackerProbeTable[slot] == nullptr || UnpackerProbeTable[slot](inputBytes)) return true;
  }
  return false;
}

int RunUnpackers(platform::FileSystem& files, const char* inputPath, const char* outputPath, ByteView inputBytes) {
  if (inputPath == nullptr || outputPath == nullptr) return 0;
  for (size_t slot = 0; slot < UnpackerTable.size(); ++slot) {
    const UnpackerEntry entry = UnpackerTable[slot];
    const UnpackerProbe probe = UnpackerProbeTable[slot];
    // Probe and entry share one slot index. A missing probe never skips its entry, the same rule
    // AnyUnpackerMayOwn applies.
    if (entry == nullptr || (probe != nullptr && !probe(inputBytes))) continue;
    if (entry(files, inputPath, outputPath) == 1) return 1;
  }
  return 0;
}

}  // namespace tk
