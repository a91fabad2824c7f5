// Tests of the call-target filter reversal.
#include "unpack/upx/call_filter.h"

#include <gtest/gtest.h>

#include "tests/support/upx_fixture.h"
#include "unpack/upx/upx_pipeline.h"

namespace tk::upx {
namespace {

struct Patch {
  size_t at;
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> Payload(const std::vector<Patch>& patches) {
  std::vector<uint8_t> payload(0x400, 0x90);
  for (const Patch& p : patches) std::copy(p.bytes.begin(), p.bytes.end(), payload.begin() + static_cast<ptrdiff_t>(p.at));
  return payload;
}

// Unpacks `payload` behind a stub with the given filter; returns the payload
// as the unpacked image holds it.
std::vector<uint8_t> Unfiltered(const std::vector<uint8_t>& payload, std::optional<std::pair<uint32_t, uint8_t>> filter) {
  test::UpxFixtureOptions options;
  options.payload = payload;
  options.filter = filter;
  const auto fixture = test::BuildUpxFixture(options);
  const auto unpacked = UnpackUpxImage(ByteView(fixture.file));
  EXPECT_TRUE(unpacked);
  if (!unpacked) return {};
  const auto bytes = *unpacked->context.ImageView().Sub(fixture.destinationRva, payload.size());
  return {bytes.begin(), bytes.end()};
}

TEST(CallFilterTest, RestoresMarkedOperands) {
  struct Case {
    const char* name;
    std::optional<std::pair<uint32_t, uint8_t>> filter;  // count, marker
    std::vector<Patch> packed;
    std::vector<Patch> unpacked;
  };
  const std::vector<Case> cases = {
      // The operand at 0x100 from the start of the first section holds 0x123456.
      {"operand becomes target - position", std::pair<uint32_t, uint8_t>{1, 0x00},
       {{0xFF, {0xE8, 0x00, 0x12, 0x34, 0x56}}},
       {{0xFF, {0xE8, 0x56, 0x33, 0x12, 0x00}}}},
      {"jumps too, with another marker", std::pair<uint32_t, uint8_t>{1, 0x07},
       {{0x10, {0xE9, 0x07, 0x00, 0x00, 0x20}}},
       {{0x10, {0xE9, 0x0F, 0x00, 0x00, 0x00}}}},
      {"no filter loop: nothing changes", std::nullopt,
       {{0x10, {0xE8, 0x00, 0x00, 0x00, 0x20}}},
       {{0x10, {0xE8, 0x00, 0x00, 0x00, 0x20}}}},
      {"an operand without the marker stays, the scan goes on", std::pair<uint32_t, uint8_t>{1, 0x00},
       {{0x10, {0xE8, 0x05, 0x00, 0x00, 0x00}}, {0x20, {0xE8, 0x00, 0x00, 0x00, 0x40}}},
       {{0x10, {0xE8, 0x05, 0x00, 0x00, 0x00}}, {0x20, {0xE8, 0x1F, 0x00, 0x00, 0x00}}}},
      {"the scan ends when the count is spent", std::pair<uint32_t, uint8_t>{2, 0x00},
       {{0x10, {0xE8, 0x00, 0x00, 0x00, 0x40}}, {0x20, {0xE8, 0x00, 0x00, 0x00, 0x40}},
        {0x30, {0xE8, 0x00, 0x00, 0x00, 0x40}}},
       {{0x10, {0xE8, 0x2F, 0x00, 0x00, 0x00}}, {0x20, {0xE8, 0x1F, 0x00, 0x00, 0x00}},
        {0x30, {0xE8, 0x00, 0x00, 0x00, 0x40}}}},
      // The first operand becomes E8 00 00 00, which reads like another marked
      // call: the scan goes on inside it, rewrites it again (00 00 E8 - 0x12)
      // and spends the count there, so the call after it stays as it was
      // apart from its opcode byte, which the second rewrite covered.
      {"a restored operand is read and rewritten again", std::pair<uint32_t, uint8_t>{2, 0x00},
       {{0x10, {0xE8, 0x00, 0x00, 0x00, 0xF9}}, {0x15, {0xE8, 0x00, 0x00, 0x01, 0x16}}},
       {{0x10, {0xE8, 0xE8, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x16}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Unfiltered(Payload(c.packed), c.filter), Payload(c.unpacked));
  }
}

}  // namespace
}  // namespace tk::upx
