// Tests of the UPX-family unpacker entry: whole files in, unpacked files out,
// on hand-built packed files and on a file made by the packer itself.
#include "unpack/upx/upx_unpacker.h"

#include <gtest/gtest.h>
#include <ucl/ucl.h>

#include <fstream>

#include "platform/file_system.h"
#include "platform/posix/posix_file_system.h"
#include "tests/support/pe_builder.h"
#include "tests/support/temp_tree.h"
#include "tests/support/upx_fixture.h"
#include "unpack/upx/upx_image.h"
#include "unpack/upx/upx_output.h"
#include "unpack/upx/upx_pipeline.h"

namespace tk {
namespace {

using upx::pe::kPageSize;

// Turns the text read back from disk into bytes, so ByteView reads and size checks can work on it.
std::vector<uint8_t> ToBytes(const std::string& text) { return {text.begin(), text.end()}; }

class UpxUnpackerTest : public ::testing::Test {
 protected:
  // The file system is rooted at the temporary tree, so paths from Path and TempTree::Write
  // resolve inside it. tree_ is declared before files_, so it already exists when its root is read
  // here.
  UpxUnpackerTest() : files_(platform::posix::DriveTable{}, tree_.root().string()) {}

  std::string Path(std::string_view name) const { return (tree_.root() / name).string(); }
  // Writes the input as in.exe and returns UnpackUpx's status unchanged. The tests expect 1 for
  // success and 0 for failure.
  int Unpack(const std::vector<uint8_t>& input, std::string_view outName = "out.exe") {
    const auto in = tree_.Write("in.exe", input);
    return UnpackUpx(files_, in.c_str(), Path(outName).c_str());
  }

  test::TempTree tree_;
  platform::posix::PosixFileSystem files_;
};

// A packed file with every part: filter, imports, relocations, overlay.
test::UpxFixture FullFixture() {
  // The payload is placed at RVA 0x1000, so payload offset n ends up at RVA 0x1000 + n in the
  // output.
  std::vector<uint8_t> payload = test::CodeLikeBytes(0x3000, 11);
  std::fill(payload.begin() + 0x100, payload.begin() + 0x110, 0);  // import address table
  payload[0x400] = 0xE8;  // a marked call for the filter
  // After the 0xE8 opcode come the filter's marker 0xFE and then 00 00 50. The test expects the
  // word at RVA 0x1401 to read 0x50 - 0x401, where 0x401 is the operand's payload offset.
  payload[0x401] = 0xFE;
  payload[0x402] = payload[0x403] = 0;
  payload[0x404] = 0x50;
  // Stores 0x123 most significant byte first (00 00 01 23) at 0x800. After the relocation loop the
  // test expects 0x401123 there, which is 0x123 + 0x401000.
  for (int i = 0; i < 4; ++i) payload[0x800 + i] = static_cast<uint8_t>(0x00000123u >> (8 * (3 - i)));
  // AppendPackedImports appends a packed import list for one DLL whose import address table is the
  // zeroed range at 0x100. It returns where the list starts, which becomes importOffset.
  uint32_t listEnd = 0;
  const uint32_t listAt =
      test::AppendPackedImports(payload, {{"KERNEL32.DLL", 0x100, {std::string("ExitProcess")}, 0xFF}}, 0, &listEnd);
  payload.insert(payload.end(), {0xF0, 0x04, 0x08, 0x00});  // one word at 0x800
  test::UpxFixtureOptions options;
  options.payload = payload;
  // Filter 1 with marker 0xFE matches the marker byte stored at 0x401.
  options.filter = std::pair<uint32_t, uint8_t>{1, 0xFE};
  options.importShape = 2;
  options.importOffset = listAt;
  options.relocLoop = true;
  options.entryRva = 0x1100;
  // The 0x300-byte trailing section shows up in the output as .rsrc, and the four overlay bytes
  // must come last.
  options.trailingSectionSize = 0x300;
  options.overlay = {'t', 'a', 'i', 'l'};
  return test::BuildUpxFixture(options);
}

TEST_F(UpxUnpackerTest, WritesTheImageThenTheAppendedSectionsThenTheOverlay) {
  const auto fixture = FullFixture();
  ASSERT_EQ(Unpack(fixture.file), 1);
  const auto written = tree_.Read("out.exe");
  ASSERT_TRUE(written);
  const std::vector<uint8_t> out = ToBytes(*written);
  const uint32_t imageSize = fixture.imageSize;
  // The expected length is the image, then two page-sized appended sections (Myidata and MyReloc),
  // then the 4 overlay bytes.
  ASSERT_EQ(out.size(), imageSize + 2 * kPageSize + 4);
  EXPECT_TRUE(ByteView(out).EqualsAt(imageSize + 2 * kPageSize, std::string_view("tail")));
  EXPECT_EQ(*tree_.Read("in.exe"), std::string(fixture.file.begin(), fixture.file.end())) << "input untouched";

  const ByteView view(out);
  // The value at 0x3C locates the PE signature. Adding 24 skips the 4-byte signature and the
  // 20-byte file header, landing on the optional header, where offsets 16, 36, 56 and 60 are
  // AddressOfEntryPoint, FileAlignment, SizeOfImage and SizeOfHeaders.
  const uint32_t optional = *view.U32At(0x3C) + 24;
  EXPECT_EQ(view.U32At(optional + 16), 0x1100u) << "entry point";
  EXPECT_EQ(view.U32At(optional + 36), kPageSize) << "FileAlignment";
  EXPECT_EQ(view.U32At(optional + 60), kPageSize) << "SizeOfHeaders";
  EXPECT_EQ(view.U32At(optional + 56), imageSize + 2 * kPageSize) << "SizeOfImage";
  // Every section, the appended ones too, lies at the file offset equal to its RVA.
  const uint32_t table = optional + 224;
  // NumberOfSections sits 2 bytes into the file header, which is 6 bytes past the signature.
  ASSERT_EQ(view.U16At(*view.U32At(0x3C) + 6), 5);
  const char* names[] = {"UPX0", "UPX1", ".rsrc", "Myidata", "MyReloc"};
  for (uint32_t i = 0; i < 5; ++i) {
    // Section headers are 40 bytes each. VirtualSize is at +8, VirtualAddress at +12,
    // SizeOfRawData at +16 and PointerToRawData at +20.
    const uint32_t header = table + 40 * i;
    SCOPED_TRACE(names[i]);
    EXPECT_TRUE(view.EqualsAt(header, std::string_view(names[i])));
    EXPECT_EQ(view.U32At(header + 20), view.U32At(header + 12)) << "PointerToRawData = VirtualAddress";
    EXPECT_EQ(view.U32At(header + 16), view.U32At(header + 8)) << "SizeOfRawData = VirtualSize";
  }
  const auto imports = test::ReadRebuiltImports(out, 4);
  ASSERT_TRUE(imports);
  ASSERT_EQ(imports->size(), 1u);
  EXPECT_EQ((*imports)[0].functions, std::vector<std::string>{"ExitProcess"});
  // Optional header offset 136 is 96 + 5 * 8, the base relocation directory's RVA. It must point
  // one page past the image, just after Myidata.
  EXPECT_EQ(view.U32At(optional + 136), imageSize + kPageSize) << "relocation directory after Myidata";
  EXPECT_EQ(view.U32At(0x1800), 0x401123u) << "relocated word";
  EXPECT_EQ(view.U32At(0x1401), 0x50u - 0x401u) << "filtered call";
}

TEST_F(UpxUnpackerTest, ReturnsZeroAndWritesNothingWhenItCannotUnpack) {
  // Null paths and a missing input file must each return 0.
  EXPECT_EQ(UnpackUpx(files_, nullptr, Path("out.exe").c_str()), 0);
  EXPECT_EQ(UnpackUpx(files_, Path("in.exe").c_str(), nullptr), 0);
  EXPECT_EQ(UnpackUpx(files_, Path("missing.exe").c_str(), Path("out.exe").c_str()), 0);

  // A plain, unpacked executable: one .text section filled with 0xC3 bytes.
  test::PeBuilder plain;
  plain.AddSection(test::PeSection{".text", 0, 0, std::vector<uint8_t>(0x200, 0xC3), 0xE0000060, {}, {}});
  EXPECT_EQ(Unpack(plain.Build()), 0) << "not packed";
  EXPECT_FALSE(tree_.Exists("out.exe"));

  EXPECT_EQ(Unpack({}), 0) << "empty file";
  EXPECT_FALSE(tree_.Exists("out.exe"));

  // The input unpacks, but the output's folder does not exist, so writing fails and the status is
  // 0.
  EXPECT_EQ(Unpack(FullFixture().file, "no-such-folder/out.exe"), 0) << "output cannot be created";
}

// Cutting the overlay and one byte more makes the highest section's raw data end past the file.
// The unpacker must print a fixed message and write nothing.
TEST_F(UpxUnpackerTest, NegativeOverlayIsReportedOnStandardOutput) {
  auto file = FullFixture().file;
  file.resize(file.size() - 4 - 1);  // the overlay and one byte of the last section
  testing::internal::CaptureStdout();
  EXPECT_EQ(Unpack(file), 0);
  // The exact bytes expected on standard output, ending in a newline.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\xCE\xDE\xD0\xA7PE\xB8\xF1\xCA\xBD\xCE\xC4\xBC\xFE!!!\n");
  EXPECT_FALSE(tree_.Exists("out.exe"));
}

// An older output four times the expected size must be replaced, not partly overwritten. The size
// check would catch leftover bytes at the end.
TEST_F(UpxUnpackerTest, ReplacesAnEarlierLongerOutputWhole) {
  const auto fixture = FullFixture();
  tree_.Write("out.exe", std::string(fixture.imageSize * 4, 'x'));
  ASSERT_EQ(Unpack(fixture.file), 1);
  EXPECT_EQ(tree_.Read("out.exe")->size(), fixture.imageSize + 2 * kPageSize + 4);
}

// A small program packed by the packer itself: NRV2B, the call filter, the
// import list at destination + displacement, the fifth ending.
TEST_F(UpxUnpackerTest, UnpacksAFileMadeByThePacker) {
  // TK_SHARED_FIXTURES is the build's fixture folder; the test is skipped when the file is absent.
  const std::string path = TK_SHARED_FIXTURES "/packed/upx-nrv2b-small.exe";
  std::ifstream stream(path, std::ios::binary);
  if (!stream) GTEST_SKIP() << "shared fixture absent: " << path;
  const std::vector<uint8_t> input((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  // The size pins down the fixture that the fixed file offsets below (0x400, 0x600, 0xA00)
  // describe.
  ASSERT_EQ(input.size(), 3072u);
  ASSERT_EQ(Unpack(input), 1);
  const std::vector<uint8_t> out = ToBytes(*tree_.Read("out.exe"));
  ASSERT_EQ(out.size(), 0x8000u + kPageSize) << "image and Myidata; no relocation loop, no overlay";
  const ByteView view(out);
  const uint32_t optional = *view.U32At(0x3C) + 24;
  EXPECT_EQ(view.U32At(optional + 16), 0x1020u) << "entry point";

  const auto imports = test::ReadRebuiltImports(out, 16);
  ASSERT_TRUE(imports);
  ASSERT_EQ(imports->size(), 2u);
  EXPECT_EQ((*imports)[0].name, "KERNEL32.DLL");
  EXPECT_EQ((*imports)[0].iatRva, 0x2000u);
  EXPECT_EQ((*imports)[0].functions,
            (std::vector<std::string>{"ExitProcess", "GetModuleHandleA", "GetStartupInfoA", "GetCommandLineA"}));
  EXPECT_EQ((*imports)[1].name, "USER32.dll");
  EXPECT_EQ((*imports)[1].functions, std::vector<std::string>{"MessageBoxA"});

  // The program's bytes as UCL's own decoder unpacks UPX1's raw data; only the
  // import address tables and the one filtered call differ.
  ASSERT_EQ(ucl_init(), UCL_E_OK);
  // 0x5000 bytes of room for the reference output. referenceSize is passed in as that room and
  // comes back as the decoded length.
  std::vector<uint8_t> reference(0x5000);
  ucl_uint referenceSize = static_cast<ucl_uint>(reference.size());
  // UPX1's raw data is the 0x600 bytes at file offset 0x400. Reference byte i corresponds to
  // output RVA 0x1000 + i.
  ucl_nrv2b_decompress_safe_le32(input.data() + 0x400, 0x600, reference.data(), &referenceSize, nullptr);
  ASSERT_GT(referenceSize, 0x4000u);
  for (size_t i = 0; i < referenceSize; ++i) {
    // Reference offsets 0x1000 to 0x1017 are RVA 0x2000 onward, the KERNEL32.DLL import address
    // table that the unpacker fills. Offsets 0x36 to 0x39 are the call operand at RVA 0x1036.
    const bool importTable = i >= 0x1000 && i < 0x1018;
    const bool filteredCall = i >= 0x36 && i < 0x3A;
    if (!importTable && !filteredCall) {
      ASSERT_EQ(out[0x1000 + i], reference[i]) << "at RVA " << 0x1000 + i;
    }
  }
  // 0x4010C4 minus 0x40103A, the address after the five-byte call, gives the displacement 0x8A.
  EXPECT_EQ(view.U32At(0x1036), 0x8Au) << "call 0x4010C4 from 0x401035";
  // The resources at RVA 0x7000 must equal the file's 0x200 bytes at offset 0xA00.
  EXPECT_TRUE(view.EqualsAt(0x7000, ByteView(input.data() + 0xA00, 0x200))) << "resources as stored";
}

}  // namespace
}  // namespace tk
