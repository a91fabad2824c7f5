// Copying the part of one placement that falls inside a window of the image.
#include "unpack/placed_bytes.h"

#include <algorithm>
#include <cstring>

namespace tk {

void ApplyPlacement(ByteView file, const Placement& placement, uint64_t windowOffset, std::span<uint8_t> window) {
  if (placement.fileOffset >= file.size()) return;
  const uint64_t length = std::min<uint64_t>(placement.length, file.size() - placement.fileOffset);
  // Worked out in 64 bits on 32-bit offsets and lengths: nothing wraps.
  const uint64_t begin = std::max(placement.imageOffset, windowOffset);
  const uint64_t end = std::min(placement.imageOffset + length, windowOffset + window.size());
  if (begin >= end) return;
  std::memcpy(window.data() + (begin - windowOffset),
              file.data() + placement.fileOffset + (begin - placement.imageOffset), static_cast<size_t>(end - begin));
}

}  // namespace tk
