// Tests of converting the relocated words and rebuilding the relocation table.
#include "unpack/upx/upx_relocs.h"

#include <gtest/gtest.h>

#include "tests/support/upx_fixture.h"
#include "unpack/upx/upx_image.h"
#include "unpack/upx/upx_output.h"
#include "unpack/upx/upx_pipeline.h"

namespace tk::upx {
namespace {

// One base-relocation block as read back: its page RVA and its 16-bit entries, including any zero
// padding entry.
struct Block {
  uint32_t page;
  std::vector<uint16_t> entries;
  bool operator==(const Block&) const = default;
};

// Packs a program of `programSize` bytes with big-endian destination-relative
// words at `words` (payload offsets), an empty import list and `steps` as the
// relocation stream.
test::UpxFixture PackWithRelocs(size_t programSize, const std::vector<std::pair<uint32_t, uint32_t>>& words,
                                const std::vector<uint8_t>& steps) {
  // The 0x90 filler keeps every byte other than the listed words nonzero and unrelocated.
  std::vector<uint8_t> payload(programSize, 0x90);
  for (const auto& [at, value] : words) {
    for (int i = 0; i < 4; ++i) payload[at + i] = static_cast<uint8_t>(value >> (8 * (3 - i)));
  }
  uint32_t listEnd = 0;
  // An empty import list puts the relocation steps directly after it.
  const uint32_t listAt = test::AppendPackedImports(payload, {}, 0, &listEnd);
  payload.insert(payload.end(), steps.begin(), steps.end());
  test::UpxFixtureOptions options;
  options.payload = payload;
  options.importShape = 2;
  options.importOffset = listAt;
  options.relocLoop = true;
  return test::BuildUpxFixture(options);
}

// The blocks of the written file's base-relocation directory.
std::vector<Block> ReadBlocks(const std::vector<uint8_t>& file, uint32_t* directorySize) {
  const ByteView view(file);
  // e_lfanew + 24 skips the 4-byte signature and the 20-byte file header to reach the optional
  // header.
  const uint32_t optional = *view.U32At(0x3C) + 24;
  // In a PE32 optional header the directories start at 96; entry 5, the base relocations, is at 96
  // + 5 * 8 = 136.
  const uint32_t rva = *view.U32At(optional + 136);
  *directorySize = *view.U32At(optional + 140);
  std::vector<Block> blocks;
  for (uint32_t at = rva; at < rva + *directorySize;) {
    Block block{*view.U32At(at), {}};
    const uint32_t size = *view.U32At(at + 4);
    // Entries follow the 8-byte block header and continue up to the block's own size, so padding
    // entries are read too.
    for (uint32_t e = 8; e < size; e += 2) block.entries.push_back(*view.U16At(at + e));
    blocks.push_back(block);
    at += size;
  }
  return blocks;
}

TEST(UpxRelocsTest, ConvertsWordsAndListsThemByPage) {
  struct Case {
    const char* name;
    size_t programSize;
    std::vector<std::pair<uint32_t, uint32_t>> words;  // payload offset, stored value
    std::vector<uint8_t> steps;
    std::vector<Block> blocks;
    uint32_t directorySize;
  };
  // Destination is RVA 0x1000 and the walk starts four bytes before it.
  const std::vector<Case> cases = {
      {"three words in one page; a step coded with 0xF0",
       0x1000,
       {{0x100, 0x1000}, {0x104, 0x0}, {0x180, 0xABCD}},
       {0xF0, 0x04, 0x01, 0x04, 0x7C, 0x00},
       {{0x1000, {0x3100, 0x3104, 0x3180, 0}}},
       16},
      {"0xF1 00 10 steps 0x11000 bytes; the next page opens a new block",
       0x12000,
       {{0x10FFC, 0x10}, {0x11000, 0x20}},
       {0xF1, 0x00, 0x10, 0x04, 0x00},
       {{0x11000, {0x3FFC, 0}}, {0x12000, {0x3000, 0}}},
       24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fixture = PackWithRelocs(c.programSize, c.words, c.steps);
    auto unpacked = UnpackUpxImage(ByteView(fixture.file));
    ASSERT_TRUE(unpacked);
    UpxContext& context = unpacked->context;
    for (const auto& [at, value] : c.words) {
      // Each stored big-endian word becomes little-endian 0x400000 + 0x1000 + value; e.g. 0x1000
      // turns into 0x402000.
      EXPECT_EQ(context.ImageView().U32At(fixture.destinationRva + at), 0x400000u + 0x1000u + value) << at;
    }
    ASSERT_EQ(NumberOfSections(context), 3);
    const ByteView header = *context.ImageView().Sub(context.sectionTable + 80, 40);
    EXPECT_TRUE(header.EqualsAt(0, std::string_view("MyReloc\0", 8)));
    EXPECT_EQ(header.U32At(12), fixture.imageSize);
    EXPECT_EQ(header.U32At(20), fixture.imageSize);
    // 0x40000040 marks readable initialized data with no write flag, unlike the import section.
    EXPECT_EQ(header.U32At(36), 0x40000040u);
    EXPECT_EQ(context.relocSection.size(), 0x1000u);
    EXPECT_EQ(OptionalHeaderU32(context, pe::kSizeOfImage), fixture.imageSize + 0x1000);
    uint32_t directorySize = 0;
    // In case one, 0xF0 04 01 steps 0x104 from -4 to 0x100, 0x04 reaches 0x104 and 0x7C reaches
    // 0x180; type 3 entries give 0x3100 and the others, plus one zero pad, for 8 + 4 * 2 = 16
    // bytes.
    EXPECT_EQ(ReadBlocks(UnpackedFileBytes(context), &directorySize), c.blocks);
    EXPECT_EQ(directorySize, c.directorySize);
  }
}

TEST(UpxRelocsTest, AnEmptyStreamAppendsNothing) {
  const auto fixture = PackWithRelocs(0x1000, {{0x100, 0x1000}}, {0x00});
  auto unpacked = UnpackUpxImage(ByteView(fixture.file));
  ASSERT_TRUE(unpacked);
  EXPECT_TRUE(unpacked->context.relocSection.empty());
  EXPECT_EQ(NumberOfSections(unpacked->context), 2);
  // With no conversion the big-endian bytes 00 00 10 00 read as the little-endian word 0x00100000.
  EXPECT_EQ(unpacked->context.ImageView().U32At(fixture.destinationRva + 0x100), 0x00100000u) << "left as stored";
}

TEST(UpxRelocsTest, AWordOutsideTheImageStopsTheListButNotTheUnpacking) {
  // The first step reaches 0x100 and converts it; the 0xFF run then leads outside the image.
  const auto fixture = PackWithRelocs(0x1000, {{0x100, 0x1000}}, {0xF0, 0x04, 0x01, 0xFF, 0xFF, 0xFF, 0x00});
  auto unpacked = UnpackUpxImage(ByteView(fixture.file));
  ASSERT_TRUE(unpacked);
  EXPECT_TRUE(unpacked->context.relocSection.empty());
  EXPECT_EQ(NumberOfSections(unpacked->context), 2);
  EXPECT_EQ(unpacked->context.ImageView().U32At(fixture.destinationRva + 0x100), 0x402000u)
      << "words converted before the failure stay converted";
}

// Without a loop, a kept directory would describe the stub's blocks, so it is zeroed; with a loop,
// an empty stream leaves the header untouched.
TEST(UpxRelocsTest, TheStubsOwnRelocationDirectoryIsDroppedWithoutALoop) {
  // A program without relocations packed with its stub's relocations kept:
  // the directory names the stub's blocks, not the program's.
  for (const bool loop : {false, true}) {
    SCOPED_TRACE(loop ? "relocation loop" : "no relocation loop");
    std::vector<uint8_t> payload(0x1000, 0x90);
    uint32_t listEnd = 0;
    const uint32_t listAt = test::AppendPackedImports(payload, {}, 0, &listEnd);
    payload.push_back(0x00);  // an empty stream
    test::UpxFixtureOptions options;
    options.payload = payload;
    options.importShape = 2;
    options.importOffset = listAt;
    options.relocLoop = loop;
    // Directory entry 5 is preset to address 0x1C000 and size 0x0C, checked at kDataDirectories +
    // 40.
    options.relocDirectory = {0x1C000, 0x0C};
    const auto fixture = test::BuildUpxFixture(options);
    auto unpacked = UnpackUpxImage(ByteView(fixture.file));
    ASSERT_TRUE(unpacked);
    const uint32_t expected = loop ? 0x1C000u : 0u;  // an empty stream changes nothing
    EXPECT_EQ(OptionalHeaderU32(unpacked->context, pe::kDataDirectories + 40), expected);
  }
}

}  // namespace
}  // namespace tk::upx
