// Tests of recovering the program's entry point from the stub's ending.
#include "unpack/upx/entry_point.h"

#include <gtest/gtest.h>

#include "tests/support/upx_fixture.h"
#include "unpack/upx/upx_image.h"
#include "unpack/upx/upx_pipeline.h"

namespace tk::upx {
namespace {

TEST(EntryPointTest, FollowsTheFinalJumpOfTheFirstEndingFound) {
  constexpr uint32_t kEntry = 0x1234;
  struct Case {
    const char* name;
    // The expected entry shows which ending was followed. In {4, 3, 2}, shape 2 wins (kEntry +
    // 0x100) although endings 4 and 3 come earlier in the stub, so shapes are tried in their own
    // order, not the stub's.
    std::vector<int> endings;  // in stub order; ending k jumps to kEntry + 0x100 * (k - 1)
    std::optional<uint32_t> entry;
  };
  const std::vector<Case> cases = {
      {"call; popad; jmp", {1}, kEntry},
      {"popad; ret; popad; jmp", {2}, kEntry + 0x100},
      {"call; pushad; jmp", {3}, kEntry + 0x200},
      {"add edi; jmp short; popad; jmp", {4}, kEntry + 0x300},
      {"push; cmp esp; jnz; sub esp; jmp", {5}, kEntry + 0x400},
      {"the first shape decides even when a later one lies earlier", {5, 1}, kEntry},
      {"the order of the shapes, not of the stub", {4, 3, 2}, kEntry + 0x100},
      {"no ending", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::UpxFixtureOptions options;
    options.payload = test::CodeLikeBytes(300, 8);
    options.endings = c.endings;
    options.entryRva = kEntry;
    const auto unpacked = UnpackUpxImage(ByteView(test::BuildUpxFixture(options).file));
    if (!c.entry) {
      ASSERT_FALSE(unpacked);
      // A stub without any known ending is refused outright; the header's entry point is not left
      // as it was.
      EXPECT_EQ(unpacked.error().code, UpxError::kNoEntryEnding);
      continue;
    }
    ASSERT_TRUE(unpacked);
    // The rebuilt header must hold the target of the chosen ending's final jump.
    EXPECT_EQ(OptionalHeaderU32(unpacked->context, pe::kAddressOfEntryPoint), *c.entry);
  }
}

}  // namespace
}  // namespace tk::upx
