// Tests of rebuilding the import table from the packed import list.
#include "unpack/upx/upx_imports.h"

#include <gtest/gtest.h>

#include "tests/support/upx_fixture.h"
#include "unpack/upx/upx_image.h"
#include "unpack/upx/upx_output.h"
#include "unpack/upx/upx_pipeline.h"

namespace tk::upx {
namespace {

using test::PackedLibrary;
using test::UpxLoop;

constexpr uint32_t kNamesBase = 0x5000;
// Both libraries' import address tables, at payload offsets 0x100 and 0x200, lie in this
// zero-filled program.
constexpr uint32_t kProgramSize = 0x2000;

// Each library mixes names and ordinals; the ordinal 0x0102 reappears in the rebuilt table as
// #258.
const std::vector<PackedLibrary> kLibraries = {
    {"KERNEL32.DLL", 0x100, {std::string("ExitProcess"), std::string("GetModuleHandleA"), uint16_t{0x0102}}, 0x02},
    {"USER32.dll", 0x200, {std::string("MessageBoxA"), uint16_t{7}, std::string("wsprintfA")}, 0xFF},
};

struct Packed {
  test::UpxFixture fixture;
  // The payload offset where the packed list ends; a rebuild should report destinationRva +
  // listEnd as importDataEnd.
  uint32_t listEnd = 0;
};

// A program of zeros (its import address tables among them) followed by the
// packed list, an empty relocation stream and, for the "pop edi" shape, the
// distance from the end of the output back to the list.
Packed PackWithImports(const std::vector<PackedLibrary>& libraries, int shape, UpxLoop loop,
                       std::pair<uint32_t, uint32_t> importDirectory = {}) {
  std::vector<uint8_t> payload(kProgramSize, 0);
  Packed packed;
  const uint32_t listAt = test::AppendPackedImports(payload, libraries, kNamesBase, &packed.listEnd);
  // A lone zero byte is an empty relocation stream, as the relocation tests also use.
  payload.push_back(0);  // no relocation
  if (shape == 1) {
    // The distance counts from the end of the output, including these 4 little-endian bytes, back
    // to the list; e.g. a 0x2100-byte payload with the list at 0x2000 stores 0x104.
    const auto distance = static_cast<uint32_t>(payload.size() + 4 - listAt);
    for (int i = 0; i < 4; ++i) payload.push_back(static_cast<uint8_t>(distance >> (8 * i)));
  }
  test::UpxFixtureOptions options;
  options.payload = payload;
  options.loop = loop;
  options.importShape = shape;
  options.importOffset = listAt;
  options.namesBase = kNamesBase;
  // A nonzero original directory, such as 0x7000, shows whether the rebuild replaced it or left it
  // alone.
  options.importDirectory = importDirectory;
  packed.fixture = test::BuildUpxFixture(options);
  return packed;
}

TEST(UpxImportsTest, RebuildsTheDirectoryFromEitherStubShape) {
  struct Case {
    const char* name;
    int shape;
    UpxLoop loop;
    bool rebuilt;
  };
  const Case cases[] = {
      {"list at destination + displacement", 2, UpxLoop::kPrimary, true},
      {"list found back from the end of the output", 1, UpxLoop::kAlternative, true},
      // Only the alternative decompressor records where its output ends.
      {"back from the end, but the end is unknown", 1, UpxLoop::kPrimary, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Packed packed = PackWithImports(kLibraries, c.shape, c.loop, {0x7000, 0x28});
    auto unpacked = UnpackUpxImage(ByteView(packed.fixture.file));
    ASSERT_TRUE(unpacked) << "the unpacking goes on whether or not the imports are rebuilt";
    UpxContext& context = unpacked->context;
    const uint32_t imageSize = packed.fixture.imageSize;
    if (!c.rebuilt) {
      EXPECT_FALSE(unpacked->stub.importDataEnd);
      EXPECT_TRUE(context.importSection.empty());
      EXPECT_EQ(NumberOfSections(context), 2);
      EXPECT_EQ(OptionalHeaderU32(context, pe::kDataDirectories + 8), 0x7000u) << "directory unchanged";
      continue;
    }
    EXPECT_EQ(unpacked->stub.importDataEnd, packed.fixture.destinationRva + packed.listEnd);
    // Two libraries and the terminating descriptor.
    EXPECT_EQ(OptionalHeaderU32(context, pe::kDataDirectories + 8), imageSize);
    EXPECT_EQ(OptionalHeaderU32(context, pe::kDataDirectories + 12), 60u);
    // The rebuilt import data takes one added page.
    EXPECT_EQ(OptionalHeaderU32(context, pe::kSizeOfImage), imageSize + 0x1000);
    EXPECT_EQ(context.importSection.size(), 0x1000u);
    ASSERT_EQ(NumberOfSections(context), 3);
    // Offset 80 into the table is the third 40-byte section header, the one appended.
    const ByteView header = *context.ImageView().Sub(context.sectionTable + 80, 40);
    EXPECT_TRUE(header.EqualsAt(0, std::string_view("Myidata\0", 8)));
    EXPECT_EQ(header.U32At(8), 0x1000u);
    // The virtual address and the raw pointer both equal the old image size, because the written
    // file places appended pages right after the image.
    EXPECT_EQ(header.U32At(12), imageSize);
    EXPECT_EQ(header.U32At(16), 0x1000u);
    EXPECT_EQ(header.U32At(20), imageSize);
    EXPECT_EQ(header.U32At(36), 0xC0000040u);

    const auto imports = test::ReadRebuiltImports(UnpackedFileBytes(context), 8);
    ASSERT_TRUE(imports);
    ASSERT_EQ(imports->size(), 2u);
    EXPECT_EQ((*imports)[0].name, "KERNEL32.DLL");
    // The address table stays where the packed list placed it, destination + 0x100, not in the new
    // section.
    EXPECT_EQ((*imports)[0].iatRva, packed.fixture.destinationRva + 0x100);
    EXPECT_EQ((*imports)[0].functions, (std::vector<std::string>{"ExitProcess", "GetModuleHandleA", "#258"}));
    EXPECT_EQ((*imports)[0].hints, (std::vector<uint16_t>{0x0100, 0x0100, 0}));
    EXPECT_EQ((*imports)[1].name, "USER32.dll");
    EXPECT_EQ((*imports)[1].functions, (std::vector<std::string>{"MessageBoxA", "#7", "wsprintfA"}));
  }
}

// An empty list zeroes the directory's address and size and adds no section.
TEST(UpxImportsTest, AListWithoutLibrariesClearsTheDirectory) {
  const Packed packed = PackWithImports({}, 2, UpxLoop::kPrimary, {0x7000, 0x28});
  auto unpacked = UnpackUpxImage(ByteView(packed.fixture.file));
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(OptionalHeaderU32(unpacked->context, pe::kDataDirectories + 8), 0u);
  EXPECT_EQ(OptionalHeaderU32(unpacked->context, pe::kDataDirectories + 12), 0u);
  EXPECT_EQ(NumberOfSections(unpacked->context), 2);
  EXPECT_TRUE(unpacked->context.importSection.empty());
}

TEST(UpxImportsTest, ThunkOutsideTheImageAppendsNothing) {
  std::vector<PackedLibrary> libraries = kLibraries;
  // One table outside the image abandons the whole rebuild, including KERNEL32's valid entries, so
  // the header keeps its original directory and size.
  libraries[1].iatOffset = 0x10000000;
  const Packed packed = PackWithImports(libraries, 2, UpxLoop::kPrimary, {0x7000, 0x28});
  auto unpacked = UnpackUpxImage(ByteView(packed.fixture.file));
  ASSERT_TRUE(unpacked);
  EXPECT_TRUE(unpacked->context.importSection.empty());
  EXPECT_EQ(NumberOfSections(unpacked->context), 2);
  EXPECT_EQ(OptionalHeaderU32(unpacked->context, pe::kDataDirectories + 8), 0x7000u);
  EXPECT_EQ(OptionalHeaderU32(unpacked->context, pe::kSizeOfImage), packed.fixture.imageSize);
}

TEST(UpxImportsTest, AnEntryFloodIsRefusedBeforeItIsHeld) {
  // Ordinal entries cost no section bytes, so only their count can stop a
  // list that decompresses to millions of them. The import address table
  // lies in zeros behind the list, where filling it changes nothing else.
  for (const uint64_t entries : {kMaxImportEntries, kMaxImportEntries + 1}) {
    SCOPED_TRACE(entries);
    std::vector<uint8_t> payload(kProgramSize, 0);
    // All entries are ordinal 7, so the list grows only in count, never in name bytes.
    PackedLibrary flood{"KERNEL32.DLL", 0, {}, 0xFF};
    flood.functions.assign(static_cast<size_t>(entries), uint16_t{7});
    const uint32_t iatOffset = 0x80000;  // past the list's 384 KiB
    flood.iatOffset = iatOffset;
    uint32_t listEnd = 0;
    const uint32_t listAt = test::AppendPackedImports(payload, {flood}, kNamesBase, &listEnd);
    ASSERT_LT(payload.size(), iatOffset);
    payload.push_back(0);  // no relocation
    test::UpxFixtureOptions options;
    options.payload = payload;
    // The image must be large enough for 4 bytes per address-table entry written at iatOffset,
    // with one page to spare.
    options.unpackedSize = iatOffset + static_cast<uint32_t>(4 * entries) + 0x1000;
    options.importShape = 2;
    options.importOffset = listAt;
    options.namesBase = kNamesBase;
    const auto fixture = test::BuildUpxFixture(options);
    auto unpacked = UnpackUpxImage(ByteView(fixture.file));
    ASSERT_TRUE(unpacked);
    // Parsing the unpacked context again exposes the limit directly: exactly kMaxImportEntries
    // parses, while one more fails as kSectionTooLarge before any entry is held.
    const auto list = ParsePackedImports(unpacked->context, unpacked->stub);
    if (entries <= kMaxImportEntries) {
      ASSERT_TRUE(list);
      EXPECT_EQ(list->entryCount, entries);
      EXPECT_FALSE(unpacked->context.importSection.empty());
    } else {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error().code, UpxError::kSectionTooLarge);
      EXPECT_TRUE(unpacked->context.importSection.empty());
    }
  }
}

}  // namespace
}  // namespace tk::upx
