// Reading a few bytes of a packed file's memory image without building it.
//
// An unpacker lays the file out as the loader would: zero bytes, the headers
// copied to offset 0, then each section's raw data at its virtual address,
// later sections over earlier ones. A first look at the entry code needs only
// a few dozen of those bytes; each placement says where a run of file bytes
// lands, and applying the placements in the loader's order to a small window
// gives the window's bytes exactly as the built image would hold them.
#pragma once

#include <cstdint>
#include <span>

#include "common/byte_view.h"

namespace tk {

// `length` file bytes from `fileOffset` placed at image offset `imageOffset`.
struct Placement {
  uint64_t imageOffset = 0;
  uint64_t fileOffset = 0;
  uint64_t length = 0;
};

// Copies into `window`, which stands for the image bytes from `windowOffset`,
// the part of `placement` that falls inside it; bytes of the placement that
// lie outside `file` are not copied.
void ApplyPlacement(ByteView file, const Placement& placement, uint64_t windowOffset, std::span<uint8_t> window);

}  // namespace tk
