// Undoing the packer's rewriting of call and jump operands.
#pragma once

#include <cstdint>
#include <span>

#include "unpack/lzmastub/lzma_stub_params.h"

namespace tk {

// Both forms scan the decoded bytes for 0xE8/0xE9 while fewer than
// params.callCount operands have been restored and the opcode lies before
// the last five bytes. An operand whose low byte is params.marker is
// restored and skipped whole; any other opcode advances the scan by one byte.
// Nothing is done for fewer than 16 bytes or a callCount of 0. Each returns
// the number of operands restored.

// The stub stored absolute offsets most significant byte first, the marker
// in the top byte: the operand becomes byteswap(value with highByte in place
// of the marker) + filterAddend - (offset of the operand in data).
uint32_t RestoreCallsBigEndian(std::span<uint8_t> data, const LzmaStubParams& params);

// The stub kept the byte order: the operand becomes (value with highByte in
// place of the marker, OR orMask) - destRva - (offset of the operand in data).
uint32_t RestoreCallsLittleEndian(std::span<uint8_t> data, const LzmaStubParams& params);

}  // namespace tk
