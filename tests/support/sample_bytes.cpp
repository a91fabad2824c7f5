// Sample data for codec tests.
#include "tests/support/sample_bytes.h"

#include <algorithm>
#include <random>

namespace tk::test {

// Builds pieces until size is reached. Each piece is clamped to the room left, so the result is
// exactly size bytes.
std::vector<uint8_t> MakeCompressibleBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  auto below = [&](size_t bound) { return static_cast<size_t>(rng() % bound); };
  std::vector<uint8_t> out;
  out.reserve(size);
  size_t lastDistance = 1;
  while (out.size() < size) {
    const size_t room = size - out.size();
    const size_t kind = below(100);
    // About 30% are literals. The first 16 bytes are always literals, which keeps reach at 16 or
    // more so below() never takes 0.
    if (kind < 30 || out.size() < 16) {
      // Literals: all byte values, or a small alphabet so contexts repeat.
      const bool wide = below(2) == 0;
      for (size_t n = std::min(room, 1 + below(40)); n > 0; --n) {
        // The string has 14 characters, so below(14) never picks its terminating NUL.
        out.push_back(static_cast<uint8_t>(wide ? rng() : "etaoin shrdlu\n"[below(14)]));
      }
    } else if (kind < 80) {
      // A copy of earlier bytes.
      const size_t reach = kind < 50 ? std::min<size_t>(out.size(), 16)
                                     : (kind < 65 ? std::min<size_t>(out.size(), 4096) : out.size());
      const size_t distance = 1 + below(reach);
      // Only kinds divisible by 7 allow up to 301 bytes. The rest copy 2 to 25.
      const size_t length = std::min(room, 2 + below(kind % 7 == 0 ? 300 : 24));
      // Copies one byte at a time, so a distance shorter than the length repeats a pattern:
      // distance 1 with length 5 repeats the last byte five times.
      for (size_t k = 0; k < length; ++k) out.push_back(out[out.size() - distance]);
      lastDistance = distance;
    } else if (kind < 90) {
      // A copy at the previous copy's distance.
      const size_t length = std::min(room, 1 + below(12));
      // Before any copy, lastDistance is 1. The literal prefix of 16 bytes guarantees a byte to
      // copy.
      for (size_t k = 0; k < length; ++k) out.push_back(out[out.size() - lastDistance]);
    } else {
      const uint8_t b = static_cast<uint8_t>(rng());
      // The remaining 10% are runs of 3 to 202 copies of one random byte.
      for (size_t n = std::min(room, 3 + below(200)); n > 0; --n) out.push_back(b);
    }
  }
  return out;
}

}  // namespace tk::test
