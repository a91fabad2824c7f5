// The two operand-restoring forms share one scan; they differ only in how a
// marked operand turns back into a relative displacement.
#include "unpack/lzmastub/call_restore.h"

#include <optional>

#include "common/byte_view.h"

namespace tk {
namespace {

// Shorter buffers are left untouched; the minimum also keeps data.size() - 5 from wrapping below
// zero.
constexpr size_t kMinRestoreLength = 16;
constexpr uint8_t kCallOpcode = 0xE8;
constexpr uint8_t kJumpOpcode = 0xE9;

// Reverses the byte order, e.g. 0x11223344 becomes 0x44332211.
uint32_t ByteSwap(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

struct BigEndianForm {
  // operandOffset is the operand's own index in data, the byte after the opcode.
  static uint32_t Restore(uint32_t unmarked, uint32_t operandOffset, const LzmaStubParams& params) {
    return ByteSwap(unmarked) + static_cast<uint32_t>(params.filterAddend) - operandOffset;
  }
};

struct LittleEndianForm {
  static uint32_t Restore(uint32_t unmarked, uint32_t operandOffset, const LzmaStubParams& params) {
    return (unmarked | params.orMask) - params.destRva - operandOffset;
  }
};

template <typename Form>
uint32_t RestoreCalls(std::span<uint8_t> data, const LzmaStubParams& params) {
  if (data.size() < kMinRestoreLength || params.callCount == 0) return 0;
  const ByteView view(data);
  const size_t scanEnd = data.size() - 5;
  uint32_t restored = 0;
  size_t i = 0;
  // Stops once callCount operands are restored, even if more marked opcodes follow.
  while (i < scanEnd && restored < params.callCount) {
    if (data[i] != kCallOpcode && data[i] != kJumpOpcode) {
      ++i;
      continue;
    }
    // On an unmarked operand the scan resumes here, so operand bytes are themselves tested as
    // opcodes.
    ++i;
    const std::optional<uint32_t> operand = view.U32At(i);
    if (!operand) break;  // cannot happen: i + 4 < data.size() while i <= scanEnd
    const uint32_t value = *operand;
    if ((value & 0xFF) != params.marker) continue;
    // Example: value 0x563412AA with marker 0xAA and highByte 0x00 gives 0x56341200, which the
    // big-endian form swaps to 0x00123456.
    const uint32_t unmarked = (value & 0xFFFFFF00u) | params.highByte;
    PutU32(data, i, Form::Restore(unmarked, static_cast<uint32_t>(i), params));
    // A restored operand is skipped whole, so its new bytes are never read as opcodes.
    i += 4;
    ++restored;
  }
  return restored;
}

}  // namespace

uint32_t RestoreCallsBigEndian(std::span<uint8_t> data, const LzmaStubParams& params) {
  return RestoreCalls<BigEndianForm>(data, params);
}

uint32_t RestoreCallsLittleEndian(std::span<uint8_t> data, const LzmaStubParams& params) {
  return RestoreCalls<LittleEndianForm>(data, params);
}

}  // namespace tk
