// The rolling checksum that tells the stub variants apart.
#pragma once

#include <cstdint>

#include "common/byte_view.h"

namespace tk {

// h = h ^ (h << 8) ^ b for the first four bytes, h = h ^ (h << 1) ^ b for the
// rest, starting from 0 in 32-bit arithmetic. Each step is linear over GF(2),
// so the whole checksum is a linear function of the bytes.
constexpr uint32_t StubChecksum(ByteView bytes) {
  uint32_t h = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    h = h ^ (i < 4 ? h << 8 : h << 1) ^ bytes.span()[i];
  }
  return h;
}

}  // namespace tk
