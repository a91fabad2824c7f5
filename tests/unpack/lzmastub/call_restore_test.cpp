// The two operand-restoring forms on small hand-built buffers.
#include "unpack/lzmastub/call_restore.h"

#include <gtest/gtest.h>

#include <vector>

namespace tk {
namespace {

using Bytes = std::vector<uint8_t>;

// `size` zero bytes with `at` placed at each offset.
Bytes Buffer(size_t size, std::initializer_list<std::pair<size_t, Bytes>> at) {
  Bytes out(size, 0x90);
  for (const auto& [offset, bytes] : at) std::copy(bytes.begin(), bytes.end(), out.begin() + offset);
  return out;
}

LzmaStubParams Params(uint8_t marker, uint8_t highByte, int32_t filterAddend, uint32_t callCount) {
  LzmaStubParams p;
  p.marker = marker;
  p.highByte = highByte;
  p.filterAddend = filterAddend;
  p.callCount = callCount;
  return p;
}

struct RestoreCase {
  const char* name;
  Bytes data;
  LzmaStubParams params;
  Bytes expected;
  uint32_t restored;
};

TEST(RestoreCallsBigEndian, Cases) {
  const LzmaStubParams plain = Params(0x00, 0x00, -4, 100);
  const RestoreCase cases[] = {
      // The call then lands on destination offset 0x123.
      {"worked example", Buffer(32, {{0x10, {0xE8, 0x00, 0x00, 0x01, 0x23}}}), plain,
       Buffer(32, {{0x10, {0xE8, 0x0E, 0x01, 0x00, 0x00}}}), 1},
      {"marker and high byte differ",
       Buffer(32, {{0x04, {0xE9, 0x7F, 0x00, 0x20, 0x00}}}), Params(0x7F, 0x00, 0, 100),
       // 00 20 00 00 reversed is 0x2000; + 0 - 5
       Buffer(32, {{0x04, {0xE9, 0xFB, 0x1F, 0x00, 0x00}}}), 1},
      {"filter addend taken as signed",
       Buffer(32, {{0x00, {0xE8, 0x00, 0x00, 0x00, 0x10}}}), Params(0x00, 0x00, -0x20, 100),
       // 0x10 - 0x20 - 1
       Buffer(32, {{0x00, {0xE8, 0xEF, 0xFF, 0xFF, 0xFF}}}), 1},
      {"unmarked operand moves one byte on",
       // The first E8's operand ends in E8, not the marker; the second E8 is then read.
       Buffer(32, {{0x08, {0xE8, 0xE8, 0x00, 0x00, 0x01, 0x23}}}), plain,
       Buffer(32, {{0x08, {0xE8, 0xE8, 0x15, 0x01, 0x00, 0x00}}}), 1},
      {"opcode at length - 6 is examined", Buffer(32, {{26, {0xE9, 0x00, 0x00, 0x00, 0x40}}}), plain,
       Buffer(32, {{26, {0xE9, 0x21, 0x00, 0x00, 0x00}}}), 1},
      {"opcode at length - 5 is not", Buffer(32, {{27, {0xE9, 0x00, 0x00, 0x00, 0x40}}}), plain,
       Buffer(32, {{27, {0xE9, 0x00, 0x00, 0x00, 0x40}}}), 0},
      {"stops after callCount operands",
       Buffer(48, {{0, {0xE8, 0x00, 0, 0, 0x10}}, {10, {0xE8, 0x00, 0, 0, 0x20}}, {20, {0xE8, 0x00, 0, 0, 0x30}}}),
       Params(0x00, 0x00, -4, 2),
       Buffer(48, {{0, {0xE8, 0x0B, 0, 0, 0}}, {10, {0xE8, 0x11, 0, 0, 0}}, {20, {0xE8, 0x00, 0, 0, 0x30}}}), 2},
      {"callCount 0 restores nothing", Buffer(32, {{0x10, {0xE8, 0x00, 0x00, 0x01, 0x23}}}), Params(0, 0, -4, 0),
       Buffer(32, {{0x10, {0xE8, 0x00, 0x00, 0x01, 0x23}}}), 0},
      {"16 bytes are restored", Buffer(16, {{0x02, {0xE8, 0x00, 0x00, 0x00, 0x40}}}), plain,
       Buffer(16, {{0x02, {0xE8, 0x39, 0x00, 0x00, 0x00}}}), 1},
      {"15 bytes are left alone", Buffer(15, {{0x02, {0xE8, 0x00, 0x00, 0x00, 0x40}}}), plain,
       Buffer(15, {{0x02, {0xE8, 0x00, 0x00, 0x00, 0x40}}}), 0},
  };
  for (const RestoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = c.data;
    EXPECT_EQ(RestoreCallsBigEndian(data, c.params), c.restored);
    EXPECT_EQ(data, c.expected);
  }
}

TEST(RestoreCallsLittleEndian, Cases) {
  LzmaStubParams p = Params(0x00, 0x00, -4, 100);
  p.orMask = 0x00400000;
  p.destRva = 0x1000;
  LzmaStubParams markedHigh = p;
  markedHigh.marker = 0xCC;
  markedHigh.highByte = 0x23;
  const RestoreCase cases[] = {
      // The worked example's bytes: (0x23010000 | 0x00400000) - 0x1000 - 0x11; no byte reversal, no addend.
      {"worked example bytes", Buffer(32, {{0x10, {0xE8, 0x00, 0x00, 0x01, 0x23}}}), p,
       Buffer(32, {{0x10, {0xE8, 0xEF, 0xEF, 0x40, 0x23}}}), 1},
      // The address 0x401123 kept in order, the marker in its low byte:
      // (0x00401123 | 0x00400000) - 0x1000 - 0x11.
      {"high byte replaces the marker", Buffer(32, {{0x10, {0xE8, 0xCC, 0x11, 0x40, 0x00}}}), markedHigh,
       Buffer(32, {{0x10, {0xE8, 0x12, 0x01, 0x40, 0x00}}}), 1},
      {"unmarked operand left alone", Buffer(32, {{0x10, {0xE8, 0x01, 0x11, 0x40, 0x00}}}), p,
       Buffer(32, {{0x10, {0xE8, 0x01, 0x11, 0x40, 0x00}}}), 0},
      {"opcode at length - 5 is not examined", Buffer(32, {{27, {0xE8, 0x00, 0x00, 0x01, 0x23}}}), p,
       Buffer(32, {{27, {0xE8, 0x00, 0x00, 0x01, 0x23}}}), 0},
  };
  for (const RestoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = c.data;
    EXPECT_EQ(RestoreCallsLittleEndian(data, c.params), c.restored);
    EXPECT_EQ(data, c.expected);
  }
}

}  // namespace
}  // namespace tk
