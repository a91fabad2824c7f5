// The FSG-family pipeline on packed files built by the tests: each loader
// variant end to end, destination lists, recognition windows, and the file
// entry's own behaviour.
#include "unpack/fsg/fsg_unpacker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/host_platform.h"
#include "tests/support/fsg_builder.h"
#include "tests/support/pe_builder.h"
#include "tests/support/pe_reader.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_platform.h"
#include "unpack/fsg/fsg_image.h"
#include "unpack/fsg/fsg_pe.h"
#include "unpack/fsg/fsg_stub.h"

namespace tk {
namespace {

using fsg::FsgError;
using test::FsgImport;
using test::FsgLibrary;
using test::FsgPackSpec;
using test::kFsgProgramRva;

// RVA of the first library's import address table; ProgramSpec places all three tables inside the
// 0x100 bytes that start here.
constexpr uint32_t kIatRva = 0x4000;

// A program with three libraries: by-name and ordinal imports mixed, and one
// library whose first entry is already its end.
FsgPackSpec ProgramSpec(int variant) {
  FsgPackSpec packing;
  packing.variant = variant;
  packing.program = test::MakeProgramBytes(0x5000, static_cast<uint32_t>(variant));
  // Zeroes 0x100 program bytes from kIatRva, turning the RVA into a program offset by subtracting
  // kFsgProgramRva. By InIat's sizes the tables span 0x4000 to 0x400F, 0x4020 to 0x4023 and 0x4030
  // to 0x403B, all inside this range.
  std::fill(packing.program.begin() + (kIatRva - kFsgProgramRva), packing.program.begin() + (kIatRva - kFsgProgramRva) + 0x100, 0);
  packing.programEntryRva = 0x2345;
  // An import with an empty name is by ordinal; the import check below reads the ordinal only for
  // those. EMPTY.dll has no imports at all.
  packing.libraries = {
      {"KERNEL32.dll", kIatRva, {{"GetProcAddress", 0}, {"", 6}, {"LoadLibraryA", 0}}},
      {"EMPTY.dll", kIatRva + 0x20, {}},
      {"USER32.dll", kIatRva + 0x30, {{"", 0x1F4}, {"MessageBoxA", 0}}},
  };
  // Only the byte-coded list variants get explicit stream starts. Variant 131's list entries name
  // pages, as the RVA-zero test below shows, so its starts are multiples of 0x1000, while 133 also
  // takes the unaligned 0x777. Variant 200 keeps the spec's default.
  if (variant == 133) packing.streamStarts = {0, 0x777, 0x3000};
  if (variant == 131) packing.streamStarts = {0, 0x1000, 0x3000};
  // Bytes after the image, which the unpacked output must keep at its very end.
  packing.overlay = {'t', 'a', 'i', 'l'};
  return packing;
}

// Runs the steps up to recognition, as the pipeline does.
fsg::FsgResult<fsg::FsgStubState> Recognize(std::vector<uint8_t> file) {
  // Each step returns the first error it meets; a stub state comes back only when every step
  // succeeds.
  fsg::FsgContext ctx;
  ctx.buffer = std::move(file);
  if (auto step = fsg::LocatePeHeaders(ctx); !step) return step.error();
  auto image = fsg::BuildFsgImage(ctx);
  if (!image) return image.error();
  // The built image replaces the file bytes, so the PE headers are located again in the new buffer
  // before the stub is recognised in it.
  ctx.buffer = std::move(*image);
  if (auto step = fsg::LocatePeHeaders(ctx); !step) return step.error();
  return fsg::RecognizeFsgStub(ctx);
}

// True when rva falls in any library's import address table, which is four bytes per import plus a
// four-byte terminator. KERNEL32 here covers 0x4000 through 0x400F, and EMPTY.dll only its four
// terminator bytes. Callers leave these bytes out of byte comparisons.
bool InIat(const FsgPackSpec& packing, size_t rva) {
  for (const FsgLibrary& library : packing.libraries) {
    if (rva >= library.iatRva && rva < library.iatRva + 4 * (library.imports.size() + 1)) return true;
  }
  return false;
}

// Parameterised by the loader variant number; the suite runs 133, 200 and 131.
class FsgVariantTest : public testing::TestWithParam<int> {};

TEST_P(FsgVariantTest, UnpacksProgramImportsAndHeaders) {
  const FsgPackSpec packing = ProgramSpec(GetParam());
  const test::FsgPacked packed = test::BuildFsgPacked(packing);
  const auto packedPe = test::ReadPeSummary(packed.file);
  ASSERT_TRUE(packedPe);
  // The import section is expected at the packed image's size, so the new image is exactly one
  // 0x1000 page larger.
  const uint32_t packedImageSize = packedPe->sizeOfImage;

  auto out = fsg::UnpackFsgBuffer(packed.file);
  ASSERT_TRUE(out) << out.error().where;
  const std::vector<uint8_t>& bytes = *out;
  const auto pe = test::ReadPeSummary(bytes);
  ASSERT_TRUE(pe);

  // The program's bytes, outside the import address tables.
  for (size_t i = 0; i < packing.program.size(); ++i) {
    const size_t rva = kFsgProgramRva + i;
    if (InIat(packing, rva)) continue;
    ASSERT_EQ(bytes[rva], packing.program[i]) << "at RVA " << std::hex << rva;
  }
  // Headers: the program's entry point, every section at its RVA.
  EXPECT_EQ(pe->entryPoint, packing.programEntryRva);
  // Equal alignments, raw pointers equal to virtual addresses and raw sizes equal to virtual sizes
  // mean the output is stored as mapped. That is why indexing bytes by RVA above is valid.
  EXPECT_EQ(pe->fileAlignment, pe->sectionAlignment);
  EXPECT_EQ(pe->sizeOfHeaders, 0x1000u);
  for (const auto& section : pe->sections) {
    EXPECT_EQ(section.pointerToRawData, section.virtualAddress);
    EXPECT_EQ(section.sizeOfRawData, section.virtualSize);
  }
  // The import section comes last: the whole directory, then the overlay.
  ASSERT_EQ(pe->sections.size(), 3u);
  const auto& imports = pe->sections.back();
  EXPECT_EQ(imports.name, "Myidata");
  EXPECT_EQ(imports.virtualAddress, packedImageSize);
  EXPECT_EQ(imports.virtualSize, 0x1000u);
  // Under the PE section flags this is initialised data, readable and writable.
  EXPECT_EQ(imports.characteristics, 0xC0000040u);
  EXPECT_EQ(pe->importRva, imports.virtualAddress);
  EXPECT_EQ(pe->importSize, imports.virtualSize);
  EXPECT_EQ(pe->sizeOfImage, packedImageSize + 0x1000);
  // The file is the image followed directly by the four overlay bytes, which the next line checks
  // in place.
  ASSERT_EQ(bytes.size(), pe->sizeOfImage + packing.overlay.size());
  EXPECT_TRUE(std::equal(packing.overlay.begin(), packing.overlay.end(), bytes.end() - 4));

  // Libraries come back in the spec's order, EMPTY.dll included with zero functions; ordinals are
  // compared only for imports without a name.
  const auto libraries = test::ReadImports(bytes, pe->importRva);
  ASSERT_TRUE(libraries);
  ASSERT_EQ(libraries->size(), packing.libraries.size());
  for (size_t l = 0; l < packing.libraries.size(); ++l) {
    const FsgLibrary& expected = packing.libraries[l];
    const test::ImportedLibrary& got = (*libraries)[l];
    EXPECT_EQ(got.name, expected.name);
    EXPECT_EQ(got.firstThunk, expected.iatRva);
    ASSERT_EQ(got.functions.size(), expected.imports.size()) << expected.name;
    for (size_t i = 0; i < expected.imports.size(); ++i) {
      EXPECT_EQ(got.functions[i].name, expected.imports[i].name);
      if (expected.imports[i].name.empty()) {
        EXPECT_EQ(got.functions[i].ordinal, expected.imports[i].ordinal);
      }
    }
  }
  // The byte-coded lists get their names' first characters back.
  std::vector<char> firstChars;
  for (const FsgLibrary& library : packing.libraries) {
    for (const FsgImport& import : library.imports) {
      if (!import.name.empty()) firstChars.push_back(import.name[0]);
    }
  }
  // Variant 200 records no name RVAs. For 133 and 131 this spec has three by-name imports, so
  // there are three RVAs, whose bytes must be G, L and M in library order.
  ASSERT_EQ(packed.importNameRvas.size(), packing.variant == 200 ? 0 : firstChars.size());
  for (size_t i = 0; i < packed.importNameRvas.size(); ++i) {
    EXPECT_EQ(bytes[packed.importNameRvas[i]], static_cast<uint8_t>(firstChars[i]));
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, FsgVariantTest, testing::Values(133, 200, 131));

// The list may name at most fifteen streams in all, counting the import data's; sixteen are
// refused with kDestinationList.
TEST(FsgDestinationList, FifteenDestinationsAtMost) {
  const struct {
    int variant;
    size_t programStreams;  // plus the import data's stream
    bool ok;
  } cases[] = {
      {133, 1, true},   // the list holds only the import data
      {133, 14, true},  // fourteen entries before the end mark: fifteen streams
      {133, 15, false},
      {131, 1, true},
      {131, 14, true},
      {131, 15, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.variant << " with " << c.programStreams);
    FsgPackSpec packing;
    packing.variant = c.variant;
    packing.program = test::MakeProgramBytes(0x10000, 9);
    // Zeroed so that the one-entry import table placed at kFsgProgramRva starts from zeros; the
    // final comparison skips these 0x40 bytes.
    std::fill(packing.program.begin(), packing.program.begin() + 0x40, 0);
    packing.libraries = {{"A.dll", kFsgProgramRva, {{"F", 0}}}};
    packing.streamStarts.clear();
    // Starts one page apart suit variant 131's page entries as well, and 0x10000 program bytes
    // leave room for fifteen of them.
    for (size_t i = 0; i < c.programStreams; ++i) packing.streamStarts.push_back(i * 0x1000);
    const test::FsgPacked packed = test::BuildFsgPacked(packing);
    // The builder adds one stream for the import data on top of the program's.
    ASSERT_EQ(packed.streamCount, c.programStreams + 1);

    const auto stub = Recognize(packed.file);
    if (!c.ok) {
      ASSERT_FALSE(stub);
      EXPECT_EQ(stub.error().code, FsgError::kDestinationList);
      continue;
    }
    ASSERT_TRUE(stub);
    EXPECT_EQ(stub->destinationCount, c.programStreams + 1);
    EXPECT_EQ(stub->importData, packed.importDataRva);
    // The import data's stream is the last destination.
    EXPECT_EQ(stub->destinations[stub->destinationCount - 1], packed.importDataRva);
    auto out = fsg::UnpackFsgBuffer(packed.file);
    ASSERT_TRUE(out);
    EXPECT_TRUE(std::equal(packing.program.begin() + 0x40, packing.program.end(), out->begin() + kFsgProgramRva + 0x40));
  }
}

TEST(FsgDestinationList, PageEntryOfVariant131CanNameRvaZero) {
  FsgPackSpec packing = ProgramSpec(131);
  test::FsgPacked packed = test::BuildFsgPacked(packing);
  // The first list entry n names page (n - 2) * 4096 = ImageBase: RVA 0.
  test::Put16(packed.file, packed.listFileOffset, static_cast<uint16_t>(packing.imageBase / 0x1000 + 2));
  const auto stub = Recognize(packed.file);
  ASSERT_TRUE(stub);
  // A zero RVA is taken as a destination, not as the list's end: the entry after it is still read.
  EXPECT_EQ(stub->destinations[1], 0u);
  // 0x3000 is the third stream start, which the patch leaves untouched.
  EXPECT_EQ(stub->destinations[2], kFsgProgramRva + 0x3000);
}

TEST(FsgRecognition, LoaderChoiceAndEntryPoints) {
  const struct {
    int variant;
    uint32_t entryRva;
  } cases[] = {{133, 0x1234}, {200, 0x4567}, {131, 0x1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    FsgPackSpec packing = ProgramSpec(c.variant);
    packing.programEntryRva = c.entryRva;
    const test::FsgPacked packed = test::BuildFsgPacked(packing);
    const auto stub = Recognize(packed.file);
    ASSERT_TRUE(stub);
    EXPECT_EQ(stub->variant, c.variant);
    // entryCode is the loader's own entry RVA, while entryPointRva is the program's, which must
    // match the spec.
    EXPECT_EQ(stub->entryCode, packed.entryRva);
    EXPECT_EQ(stub->entryPointRva, c.entryRva);
    EXPECT_EQ(stub->destinations[0], kFsgProgramRva);
    EXPECT_EQ(stub->importData, packed.importDataRva);
  }
}

TEST(FsgRecognition, Variant133WinsOverAnEarlier200Pattern) {
  FsgPackSpec packing = ProgramSpec(133);
  // xchg [0], esp; popad; xchg eax, esp; push ebp, right at the entry point.
  packing.entryPrefix = {0x87, 0x25, 0, 0, 0, 0, 0x61, 0x94, 0x55};
  const auto stub = Recognize(test::BuildFsgPacked(packing).file);
  ASSERT_TRUE(stub);
  EXPECT_EQ(stub->variant, 133);
}

TEST(FsgRecognition, NeedsTheWholeEntryBlockInTheImage) {
  // 0xE0 bytes from the entry point must lie in the image; with 0xDF the block is one byte short
  // and recognition fails.
  for (size_t after : {size_t{0xDF}, size_t{0xE0}}) {
    SCOPED_TRACE(after);
    FsgPackSpec packing = ProgramSpec(133);
    packing.bytesAfterEntry = after;
    const auto stub = Recognize(test::BuildFsgPacked(packing).file);
    if (after < 0xE0) {
      ASSERT_FALSE(stub);
      EXPECT_EQ(stub.error().code, FsgError::kUnrecognised);
    } else {
      ASSERT_TRUE(stub);
      EXPECT_EQ(stub->variant, 133);
    }
  }
}

TEST(FsgRecognition, FailuresOfTheLoaderData) {
  struct Case {
    const char* name;
    int variant;
    // Each damage gets the whole file and the entry's file offset, and patches bytes relative to
    // that offset.
    void (*damage)(std::vector<uint8_t>& code, size_t entry);
    FsgError expected;
  };
  // The 133 table pointer sits at entry + 1, the 200 cell at entry + 2, and the 133 and 131 entry
  // jumps at entry + 0x40. A NOP at the entry removes the loader match altogether.
  const Case cases[] = {
      {"no loader at the entry", 133, [](std::vector<uint8_t>& f, size_t e) { f[e] = 0x90; }, FsgError::kUnrecognised},
      {"133 table outside the image", 133,
       [](std::vector<uint8_t>& f, size_t e) { test::Put32(f, e + 1, 0x10000000); }, FsgError::kBadLoaderData},
      {"133 without its entry jump", 133,
       [](std::vector<uint8_t>& f, size_t e) { f[e + 0x40] = 0x90; }, FsgError::kBadLoaderData},
      {"131 without its entry jump", 131,
       [](std::vector<uint8_t>& f, size_t e) { f[e + 0x40] = 0x90; }, FsgError::kBadLoaderData},
      {"200 cell outside the image", 200,
       [](std::vector<uint8_t>& f, size_t e) { test::Put32(f, e + 2, 0); }, FsgError::kBadLoaderData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FsgPackSpec packing = ProgramSpec(c.variant);
    test::FsgPacked packed = test::BuildFsgPacked(packing);
    // The loader section's raw data starts at its RVA's page in this layout.
    const auto pe = test::ReadPeSummary(packed.file);
    ASSERT_TRUE(pe);
    const auto& loader = pe->sections[1];
    // Converts the entry RVA to a file offset through the loader section, the second one.
    c.damage(packed.file, packed.entryRva - loader.virtualAddress + loader.pointerToRawData);
    const auto stub = Recognize(packed.file);
    ASSERT_FALSE(stub);
    EXPECT_EQ(stub.error().code, c.expected);
  }
}

TEST(FsgImportData, ListWithoutImportDataFailsTheUnpack) {
  for (int variant : {133, 131}) {
    FsgPackSpec packing = ProgramSpec(variant);
    // The list then names no stream for the import data; both byte-coded variants must fail the
    // whole unpack with kNoImportData.
    packing.listImportData = false;
    const auto out = fsg::UnpackFsgBuffer(test::BuildFsgPacked(packing).file);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, FsgError::kNoImportData);
  }
}

// The file entry, over files of a mapped test drive C:.
class UnpackFsgFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The platform maps the temporary tree as drive C:. tree_ is declared before host_, so it is
    // destroyed after host_.
    host_ = test::MakeTestPlatform(tree_);
    ASSERT_NE(host_, nullptr);
    // Points into host_'s services, so it is used only while host_ lives.
    files_ = host_->Services().files;
  }

  // Tests address files as C:\name, while the tree stores them under its folder C.
  static std::string Path(const std::string& name) { return "C:\\" + name; }
  void Write(const std::string& name, const std::vector<uint8_t>& bytes) { tree_.Write("C/" + name, bytes); }
  std::optional<std::string> Read(const std::string& name) const { return tree_.Read("C/" + name); }

  test::TempTree tree_;
  std::unique_ptr<platform::HostPlatform> host_;
  platform::FileSystem* files_ = nullptr;
};

TEST_F(UnpackFsgFileTest, WritesTheUnpackedImage) {
  const FsgPackSpec packing = ProgramSpec(133);
  const test::FsgPacked packed = test::BuildFsgPacked(packing);
  Write("in.exe", packed.file);
  // UnpackFsg returns 1 when it wrote an output and 0 on any refusal.
  ASSERT_EQ(UnpackFsg(*files_, Path("in.exe").c_str(), Path("out.bin").c_str()), 1);
  auto expected = fsg::UnpackFsgBuffer(packed.file);
  ASSERT_TRUE(expected);
  const auto written = Read("out.bin");
  ASSERT_TRUE(written);
  // The written file must equal the buffer unpacker's result byte for byte.
  EXPECT_EQ(std::vector<uint8_t>(written->begin(), written->end()), *expected);
  // Known without the unpacker: the program's bytes at their addresses
  // (outside the import address tables) and the overlay at the end.
  ASSERT_GE(written->size(), kFsgProgramRva + packing.program.size() + packing.overlay.size());
  size_t differing = 0;
  for (size_t i = 0; i < packing.program.size(); ++i) {
    if (!InIat(packing, kFsgProgramRva + i) && static_cast<uint8_t>((*written)[kFsgProgramRva + i]) != packing.program[i]) {
      ++differing;
    }
  }
  EXPECT_EQ(differing, 0u);
  EXPECT_EQ(written->substr(written->size() - packing.overlay.size()), "tail");
  // The input file is left unchanged.
  EXPECT_EQ(Read("in.exe"), std::string(packed.file.begin(), packed.file.end()));
}

TEST_F(UnpackFsgFileTest, RefusalsCreateNoOutput) {
  test::PeSection text;
  text.name = ".text";
  text.data.assign(0x300, 0xC3);
  // A valid PE with one section of 0xC3 bytes, the x86 return opcode, and its entry at the
  // section's start; it is not packed.
  Write("plain.exe", test::PeBuilder().AddSection(text).EntryInSection(0, 0).Build());
  Write("packed.exe", test::BuildFsgPacked(ProgramSpec(200)).file);
  const std::string out = Path("out.bin");
  const std::string packed = Path("packed.exe");
  const std::string missing = Path("missing.exe");
  const std::string plain = Path("plain.exe");
  const std::string longPath = packed + std::string(300, '_');  // refused before any open
  const struct {
    const char* name;
    const char* input;
    const char* output;
  } cases[] = {
      {"null input", nullptr, out.c_str()},
      {"null output", packed.c_str(), nullptr},
      {"missing input", missing.c_str(), out.c_str()},
      {"not packed", plain.c_str(), out.c_str()},
      {"long input path", longPath.c_str(), out.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnpackFsg(*files_, c.input, c.output), 0);
    // After each refusal no output file exists.
    EXPECT_FALSE(tree_.Exists("C/out.bin"));
  }
  // 259 characters are the most a path may have; one more is refused, not cut.
  tree_.Folder("C/d");
  // Five characters of drive and folder plus 254 give 259.
  const std::string longest = "C:\\d\\" + std::string(254, 'x');
  ASSERT_EQ(longest.size(), 259u);
  EXPECT_EQ(UnpackFsg(*files_, packed.c_str(), (longest + "y").c_str()), 0);
  // The refused path must not be cut to its first 259 characters and written under that name.
  EXPECT_FALSE(tree_.Exists("C/d/" + std::string(254, 'x')));
  // A path of exactly 259 characters is accepted.
  EXPECT_EQ(UnpackFsg(*files_, packed.c_str(), longest.c_str()), 1);
}

TEST_F(UnpackFsgFileTest, ExistingLongerOutputIsReplacedWhole) {
  // A leftover work file must not leave an older image's tail behind the new
  // one, where the matchers would read it.
  const test::FsgPacked packed = test::BuildFsgPacked(ProgramSpec(131));
  Write("in.exe", packed.file);
  // 0x20000 bytes, longer than the new output as the assertion below checks, so a write that did
  // not truncate would leave 'z' bytes after the image.
  const std::vector<uint8_t> old(0x20000, 'z');
  Write("out.bin", old);
  ASSERT_EQ(UnpackFsg(*files_, Path("in.exe").c_str(), Path("out.bin").c_str()), 1);
  const auto expected = fsg::UnpackFsgBuffer(packed.file);
  const auto written = Read("out.bin");
  ASSERT_TRUE(expected && written);
  // Without this the case would not test replacing a longer file.
  ASSERT_LT(expected->size(), old.size());
  EXPECT_EQ(std::vector<uint8_t>(written->begin(), written->end()), *expected);
}

}  // namespace
}  // namespace tk
