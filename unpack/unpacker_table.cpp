// The unpacker dispatcher.
#include "unpack/unpacker_table.h"

namespace tk {

int RunUnpackers(std::span<const UnpackerEntry> table, platform::FileSystem& files, const char* inputPath,
                 const char* outputPath) {
  if (inputPath == nullptr || outputPath == nullptr) return 0;
  for (UnpackerEntry entry : table) {
    if (entry == nullptr) continue;
    if (entry(files, inputPath, outputPath) == 1) return 1;
  }
  return 0;
}

int RunUnpackers(platform::FileSystem& files, const char* inputPath, const char* outputPath) {
  return RunUnpackers(UnpackerTable, files, inputPath, outputPath);
}

}  // namespace tk
