// Word-wise XOR scrambling of signature sets.
#include "signatures/scramble.h"

namespace tk {

void DescrambleSignatureResource(std::span<uint8_t> bytes, uint32_t key) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Byte i is XORed with key byte i % 4, lowest first. With key 0x11223344, bytes 0, 1 and 5 are
    // XORed with 0x44, 0x33 and 0x33.
    bytes[i] = static_cast<uint8_t>(bytes[i] ^ static_cast<uint8_t>(key >> (8 * (i % 4))));
  }
}

std::vector<uint8_t> DescrambledCopy(ByteView stored, uint32_t key) {
  std::vector<uint8_t> copy;
  // A 5-byte resource reserves 8 bytes, but the assign below still leaves the size at 5.
  copy.reserve((stored.size() + 3) / 4 * 4);
  copy.assign(stored.begin(), stored.end());
  DescrambleSignatureResource(copy, key);
  return copy;
}

}  // namespace tk
