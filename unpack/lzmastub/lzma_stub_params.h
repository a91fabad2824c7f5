// The decoding parameters read out of an LZMA-stub packed image, and their checks.
#pragma once

#include <cstdint>

namespace tk {

struct LzmaStubParams {
  uint8_t lc = 0;             // literal context bits, 0 to 8
  uint32_t entryRva = 0;      // stored as the new entry point
  uint32_t sourceRva = 0;     // first byte of the compressed stream
  uint32_t destRva = 0;       // where the decoded bytes go
  uint32_t destSize = 0;      // number of bytes to decode
  uint32_t callCount = 0;     // largest number of call/jump operands to restore
  int32_t filterAddend = 0;   // added to each restored operand (big-endian form)
  uint8_t marker = 0;         // byte that follows a rewritten 0xE8/0xE9
  uint8_t highByte = 0;       // byte that takes the marker's place on restoring
  uint32_t orMask = 0;        // OR-ed into restored operands (little-endian form)

  bool operator==(const LzmaStubParams&) const = default;
};

// True when the parameters describe regions inside an image of imageSize
// bytes: the entry point, the stream (which needs the byte before it, so it
// starts at 2 or later), the destination, and a call count below one operand
// per five destination bytes.
bool CheckLzmaStubParams(const LzmaStubParams& params, uint64_t imageSize);

}  // namespace tk
