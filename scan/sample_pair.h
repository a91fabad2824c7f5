// The size and checksum one remembered file is known by.
#pragma once

#include <cstdint>

namespace tk {

struct SamplePair {
  uint32_t size = 0;
  uint32_t checksum = 0;  // Crc32 of the whole sample
  friend bool operator==(const SamplePair&, const SamplePair&) = default;
};

}  // namespace tk
