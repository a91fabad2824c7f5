// The scrambling of stored signature sets: every byte XORed with one byte of
// a 32-bit key, taken little-endian, by position mod 4.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/byte_view.h"

namespace tk {

// XORs the bytes in place with the key. Scrambling and descrambling are the
// same operation; a length that is not a multiple of 4 ends with the
// low-order key bytes.
void DescrambleSignatureResource(std::span<uint8_t> bytes, uint32_t key);

// A descrambled working copy of stored bytes. Its capacity is the length
// rounded up to a multiple of 4, like the copy the loader works on; its size
// is the exact stored length.
std::vector<uint8_t> DescrambledCopy(ByteView stored, uint32_t key);

}  // namespace tk
