// The two operand-restoring forms on small hand-built buffers.
#include "unpack/lzmastub/call_restore.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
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

using RestoreForm = uint32_t (*)(std::span<uint8_t>, const LzmaStubParams&);
constexpr RestoreForm kBig = RestoreCallsBigEndian;
constexpr RestoreForm kLittle = RestoreCallsLittleEndian;

struct RestoreCase {
  RestoreForm form;
  const char* name;
  Bytes data;
  LzmaStubParams params;
  Bytes expected;
  uint32_t restored;
};

// Both forms in one table: the big-endian form reverses the operand and adds
// the filter addend; the little-endian form keeps the order and ORs the mask.
TEST(RestoreCalls, Cases) {
  const LzmaStubParams plain = Params(0x00, 0x00, -4, 100);
  LzmaStubParams masked = plain;
  masked.orMask = 0x00400000;
  masked.destRva = 0x1000;
  LzmaStubParams markedHigh = masked;
  markedHigh.marker = 0xCC;
  markedHigh.highByte = 0x23;
  const RestoreCase cases[] = {
      // The call then lands on destination offset 0x123.
      {kBig, "worked example", Buffer(32, {{0x10, {0xE8, 0x00, 0x00, 0x01, 0x23}}}), plain,
       Buffer(32, {{0x10, {0xE8, 0x0E, 0x01, 0x00, 0x00}}}), 1},
      {kBig, "marker and high byte differ",
       Buffer(32, {{0x04, {0xE9, 0x7F, 0x00, 0x20, 0x00}}}), Params(0x7F, 0x00, 0, 100),
       // 00 20 00 00 reversed is 0x2000; + 0 - 5
       Buffer(32, {{0x04, {0xE9, 0xFB, 0x1F, 0x00, 0x00}}}), 1},
      {kBig, "filter addend taken as signed",
       Buffer(32, {{0x00, {0xE8, 0x00, 0x00, 0x00, 0x10}}}), Params(0x00, 0x00, -0x20, 100),
       // 0x10 - 0x20 - 1
       Buffer(32, {{0x00, {0xE8, 0xEF, 0xFF, 0xFF, 0xFF}}}), 1},
      {kBig, "unmarked operand moves one byte on",
       // The first E8's operand ends in E8, not the marker; the second E8 is then read.
       Buffer(32, {{0x08, {0xE8, 0xE8, 0x00, 0x00, 0x01, 0x23}}}), plain,
       Buffer(32, {{0x08, {0xE8, 0xE8, 0x15, 0x01, 0x00, 0x00}}}), 1},
      {kBig, "opcode at length - 6 is examined", Buffer(32, {{26, {0xE9, 0x00, 0x00, 0x00, 0x40}}}), plain,
       Buffer(32, {{26, {0xE9, 0x21, 0x00, 0x00, 0x00}}}), 1},
      {kBig, "opcode at length - 5 is not", Buffer(32, {{27, {0xE9, 0x00, 0x00, 0x00, 0x40}}}), plain,
       Buffer(32, {{27, {0xE9, 0x00, 0x00, 0x00, 0x40}}}), 0},
      {kBig, "stops after callCount operands",
       Buffer(48, {{0, {0xE8, 0x00, 0, 0, 0x10}}, {10, {0xE8, 0x00, 0, 0, 0x20}}, {20, {0xE8, 0x00, 0, 0, 0x30}}}),
       Params(0x00, 0x00, -4, 2),
       Buffer(48, {{0, {0xE8, 0x0B, 0, 0, 0}}, {10, {0xE8, 0x11, 0, 0, 0}}, {20, {0xE8, 0x00, 0, 0, 0x30}}}), 2},
      {kBig, "callCount 0 restores nothing", Buffer(32, {{0x10, {0xE8, 0x00, 0x00, 0x01, 0x23}}}), Params(0, 0, -4, 0),
       Buffer(32, {{0x10, {0xE8, 0x00, 0x00, 0x01, 0x23}}}), 0},
      {kBig, "16 bytes are restored", Buffer(16, {{0x02, {0xE8, 0x00, 0x00, 0x00, 0x40}}}), plain,
       Buffer(16, {{0x02, {0xE8, 0x39, 0x00, 0x00, 0x00}}}), 1},
      {kBig, "15 bytes are left alone", Buffer(15, {{0x02, {0xE8, 0x00, 0x00, 0x00, 0x40}}}), plain,
       Buffer(15, {{0x02, {0xE8, 0x00, 0x00, 0x00, 0x40}}}), 0},
      // The worked example's bytes: (0x23010000 | 0x00400000) - 0x1000 - 0x11; no byte reversal, no addend.
      {kLittle, "worked example bytes", Buffer(32, {{0x10, {0xE8, 0x00, 0x00, 0x01, 0x23}}}), masked,
       Buffer(32, {{0x10, {0xE8, 0xEF, 0xEF, 0x40, 0x23}}}), 1},
      // The address 0x401123 kept in order, the marker in its low byte:
      // (0x00401123 | 0x00400000) - 0x1000 - 0x11.
      {kLittle, "high byte replaces the marker", Buffer(32, {{0x10, {0xE8, 0xCC, 0x11, 0x40, 0x00}}}), markedHigh,
       Buffer(32, {{0x10, {0xE8, 0x12, 0x01, 0x40, 0x00}}}), 1},
      {kLittle, "unmarked operand left alone", Buffer(32, {{0x10, {0xE8, 0x01, 0x11, 0x40, 0x00}}}), masked,
       Buffer(32, {{0x10, {0xE8, 0x01, 0x11, 0x40, 0x00}}}), 0},
      {kLittle, "opcode at length - 5 is not examined", Buffer(32, {{27, {0xE8, 0x00, 0x00, 0x01, 0x23}}}), masked,
       Buffer(32, {{27, {0xE8, 0x00, 0x00, 0x01, 0x23}}}), 0},
  };
  for (const RestoreCase& c : cases) {
    SCOPED_TRACE(std::string(c.form == kBig ? "big-endian: " : "little-endian: ") + c.name);
    Bytes data = c.data;
    EXPECT_EQ(c.form(data, c.params), c.restored);
    EXPECT_EQ(data, c.expected);
  }
}

}  // namespace
}  // namespace tk
