// The unpackers' first look at a file's bytes. A probe may rule a file out
// only when its unpacker would refuse the same file without a word: checked
// on real packed files, on built ones of every form, on near misses one
// change away from them and on many random mutations of their headers and
// entry code. Where a probe rules nothing out, the dispatcher that uses the
// probes must give what the plain one gives, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/posix/posix_file_system.h"
#include "tests/support/fsg_builder.h"
#include "tests/support/lzma_codecs.h"
#include "tests/support/lzma_stub_builder.h"
#include "tests/support/pe_builder.h"
#include "tests/support/temp_tree.h"
#include "tests/support/upx_fixture.h"
#include "unpack/find_pattern.h"
#include "unpack/fsg/fsg_stub.h"
#include "unpack/invalid_pe_notice.h"
#include "unpack/upx/upx_probe.h"
#include "unpack/upx/upx_stub.h"
#include "unpack/unpacker_table.h"

namespace tk {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kFamily[] = {"lzma stub", "upx", "fsg"};

int notices = 0;
void CountNotice() { ++notices; }

std::optional<Bytes> ReadFixture(const std::string& relative) {
  std::ifstream in(std::string(TK_SHARED_FIXTURES) + relative, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A named input and the slot of the family that packed it (-1: none).
struct Input {
  std::string name;
  Bytes file;
  int owner = -1;
};

class UnpackerProbeTest : public testing::Test {
 protected:
  void SetUp() override {
    SetInvalidPeNotice(&CountNotice);
    notices = 0;
  }
  void TearDown() override { SetInvalidPeNotice(nullptr); }

  std::string PathOf(const char* name) const { return (tree_.root() / name).string(); }
  std::optional<std::string> Output() const { return tree_.Read("out.unp"); }

  // Each probe that rules the file out: its entry returns 0 for the file,
  // creates no output and prints nothing. The dispatcher with the probes
  // gives the plain dispatcher's result and output. Returns which probes
  // said maybe.
  std::vector<bool> ExpectSound(const Input& input) {
    SCOPED_TRACE(input.name);
    tree_.Write("in.exe", input.file);
    const std::string in = PathOf("in.exe");
    const std::string out = PathOf("out.unp");
    std::vector<bool> maybe;
    for (size_t slot = 0; slot + 1 < UnpackerTable.size(); ++slot) {
      maybe.push_back(UnpackerProbeTable[slot](ByteView(input.file)));
      if (maybe.back()) continue;
      fs_.Remove(out);
      notices = 0;
      EXPECT_EQ(UnpackerTable[slot](fs_, in.c_str(), out.c_str()), 0) << kFamily[slot];
      EXPECT_FALSE(Output()) << kFamily[slot];
      EXPECT_EQ(notices, 0) << kFamily[slot];
    }
    fs_.Remove(out);
    notices = 0;
    const int plain = RunUnpackers(fs_, in.c_str(), out.c_str());
    const std::optional<std::string> plainOutput = Output();
    const int plainNotices = notices;
    fs_.SetNormalAttributes(out);
    fs_.Remove(out);
    notices = 0;
    EXPECT_EQ(RunUnpackers(fs_, in.c_str(), out.c_str(), ByteView(input.file)), plain);
    EXPECT_EQ(Output(), plainOutput);
    EXPECT_EQ(notices, plainNotices);
    fs_.SetNormalAttributes(out);
    fs_.Remove(out);
    return maybe;
  }

  test::TempTree tree_;
  platform::posix::PosixFileSystem fs_{platform::posix::DriveTable{}, tree_.root().string()};
};

Bytes BuiltUpx(test::UpxSource source) {
  test::UpxFixtureOptions options;
  options.payload = test::CodeLikeBytes(0x2000, 5);
  options.source = source;
  return test::BuildUpxFixture(options).file;
}

// With `loaderAt`, the entry point is moved that many bytes (of nops) in
// front of the loader's first instruction.
Bytes BuiltFsg(int variant, uint32_t loaderAt = 0, std::optional<size_t> bytesAfterEntry = std::nullopt) {
  test::FsgPackSpec packing;
  packing.variant = variant;
  packing.program = test::MakeProgramBytes(0x3000, static_cast<uint32_t>(variant));
  std::fill(packing.program.begin() + 0x800, packing.program.begin() + 0x900, 0);
  packing.libraries = {{"KERNEL32.dll", test::kFsgProgramRva + 0x800, {{"ExitProcess", 0}}}};
  if (variant == 131) packing.streamStarts = {0, 0x1000};
  packing.entryPrefix.assign(loaderAt, 0x90);
  packing.bytesAfterEntry = bytesAfterEntry;
  test::FsgPacked packed = test::BuildFsgPacked(packing);
  test::Put32(packed.file, *ByteView(packed.file).U32At(0x3C) + 24 + 16, packed.entryRva - loaderAt);
  return packed.file;
}

std::optional<Bytes> BuiltLzmaStub(size_t row, void (*change)(test::LzmaStubRecipe&) = nullptr) {
  std::string text;
  while (text.size() < 4000) text += "packed program. ";
  test::LzmaStubRecipe recipe;
  recipe.row = row;
  recipe.seed = static_cast<uint32_t>(row) + 3;
  recipe.destSize = 4096;
  recipe.stream = *test::EncodeLzmaWithLiblzma(Bytes(text.begin(), text.begin() + 4096), 3);
  if (change != nullptr) change(recipe);
  const auto build = test::BuildLzmaStubFile(recipe);
  if (!build) return std::nullopt;
  return build->file;
}

// Built files of every form each family knows.
std::vector<Input> BuiltPackedFiles() {
  std::vector<Input> inputs;
  for (size_t row : {size_t{0}, size_t{4}, size_t{9}}) {
    if (auto file = BuiltLzmaStub(row)) inputs.push_back({"lzma stub row " + std::to_string(row), *file, 0});
  }
  inputs.push_back({"upx absolute source", BuiltUpx(test::UpxSource::kAbsolute), 1});
  inputs.push_back({"upx call and pop", BuiltUpx(test::UpxSource::kCallPop), 1});
  inputs.push_back({"upx misleading call, then absolute", BuiltUpx(test::UpxSource::kBoth), 1});
  for (int variant : {133, 200, 131}) inputs.push_back({"fsg " + std::to_string(variant), BuiltFsg(variant), 2});
  return inputs;
}

TEST_F(UnpackerProbeTest, RealPackedFilesPassTheirOwnProbe) {
  const struct {
    const char* path;
    int owner;
  } fixtures[] = {
      {"/packed/upx-nrv2b-small.exe", 1},
      {"/packed/upx-filters/nrv2b-filter16.exe", 1},
      {"/packed/upx-filters/nrv2b-filter11.exe", 1},
      {"/packed/fsg133-unpackme.exe", 2},
      {"/packed/upx-filters/original.exe", -1},
  };
  int found = 0;
  for (const auto& fixture : fixtures) {
    const auto file = ReadFixture(fixture.path);
    if (!file) continue;
    ++found;
    const std::vector<bool> maybe = ExpectSound({fixture.path, *file, fixture.owner});
    if (fixture.owner >= 0) {
      EXPECT_TRUE(maybe[static_cast<size_t>(fixture.owner)]) << fixture.path;
      tree_.Write("in.exe", *file);
      EXPECT_EQ(UnpackerTable[static_cast<size_t>(fixture.owner)](fs_, PathOf("in.exe").c_str(), PathOf("out.unp").c_str()), 1)
          << fixture.path;
      fs_.SetNormalAttributes(PathOf("out.unp"));
      fs_.Remove(PathOf("out.unp"));
    } else {
      EXPECT_EQ(maybe, std::vector<bool>(3, false)) << fixture.path << ": a plain program";
    }
  }
  if (found == 0) GTEST_SKIP() << "no shared fixtures under " TK_SHARED_FIXTURES "/packed";
}

TEST_F(UnpackerProbeTest, BuiltPackedFilesOfEveryFormPassTheirOwnProbe) {
  const std::vector<Input> inputs = BuiltPackedFiles();
  ASSERT_EQ(inputs.size(), 9u) << "every lzma stub recipe builds";
  for (const Input& input : inputs) {
    const std::vector<bool> maybe = ExpectSound(input);
    EXPECT_TRUE(maybe[static_cast<size_t>(input.owner)]) << input.name;
    tree_.Write("in.exe", input.file);
    EXPECT_EQ(RunUnpackers(fs_, PathOf("in.exe").c_str(), PathOf("out.unp").c_str(), ByteView(input.file)), 1)
        << input.name;
    fs_.SetNormalAttributes(PathOf("out.unp"));
    fs_.Remove(PathOf("out.unp"));
  }
}

// Files one change away from a packed one: the right sections, the wrong
// stub; a stub just outside the window searched; a section table that makes
// the unpacker print its notice. `maybe` is what the owner's probe says.
TEST_F(UnpackerProbeTest, NearMissesAreRuledOutOnlyWhereTheUnpackerRefuses) {
  Bytes negativeOverlay = BuiltUpx(test::UpxSource::kAbsolute);
  negativeOverlay.resize(negativeOverlay.size() - 1);
  Bytes upxEntryOutside = BuiltUpx(test::UpxSource::kAbsolute);
  test::Put32(upxEntryOutside, *ByteView(upxEntryOutside).U32At(0x3C) + 24 + 16, 0x7FFFFFFF);
  Bytes clean = test::PlainPe(0x8000, 3);

  struct Case {
    const char* name;
    std::optional<Bytes> file;
    int owner;
    bool maybe;
  };
  const Case cases[] = {
      {"upx sections, no source form at the entry", BuiltUpx(test::UpxSource::kNone), 1, false},
      {"upx pop sequence before the call", BuiltUpx(test::UpxSource::kPopBeforeCall), 1, true},
      {"upx highest section one byte past the end", negativeOverlay, 1, true},
      {"upx entry point outside the image", upxEntryOutside, 1, false},
      {"fsg loader at the window's last start", BuiltFsg(133, 0x4F), 2, true},
      {"fsg loader just past the window", BuiltFsg(133, 0x50), 2, false},
      {"fsg 0xDF bytes from the entry to the image's end", BuiltFsg(200, 0, 0xDF), 2, false},
      {"lzma literal code at stub offset 128",
       BuiltLzmaStub(0, [](test::LzmaStubRecipe& r) { r.literalCodeOffset = 128; }), 0, false},
      {"lzma literal code with lc 9", BuiltLzmaStub(0, [](test::LzmaStubRecipe& r) { r.lc = 9; }), 0, false},
      {"lzma 1024 image bytes from the entry point",
       BuiltLzmaStub(0, [](test::LzmaStubRecipe& r) { r.slackAfterStub = 0; }), 0, false},
      {"lzma no filter loop",
       BuiltLzmaStub(0, [](test::LzmaStubRecipe& r) { r.filterLoopOffset = 1003; }), 0, true},
      {"a plain program", clean, -1, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.file) << c.name << ": the recipe builds";
    const std::vector<bool> maybe = ExpectSound({c.name, *c.file, c.owner});
    if (c.owner >= 0) {
      EXPECT_EQ(maybe[static_cast<size_t>(c.owner)], c.maybe) << c.name;
    } else {
      EXPECT_EQ(maybe, std::vector<bool>(3, false)) << c.name;
    }
  }
}

// The file offset of image address `rva` in a file's sections; nothing
// when no section's raw data hold it.
std::optional<size_t> RawOffsetOf(const Bytes& file, uint32_t rva) {
  const ByteView view(file);
  const uint32_t lfanew = *view.U32At(0x3C);
  const size_t table = lfanew + 24 + *view.U16At(lfanew + 20);
  for (uint16_t i = 0; i < *view.U16At(lfanew + 6); ++i) {
    const size_t header = table + 40 * size_t{i};
    const uint32_t address = *view.U32At(header + 12);
    const uint32_t rawSize = *view.U32At(header + 16);
    if (rva >= address && rva - address < rawSize) return *view.U32At(header + 20) + size_t{rva - address};
  }
  return std::nullopt;
}

// Each family's form moved within its real sample, to the last start its
// probe's window allows and to the first one past it: nops at the entry
// point, then the entry's first instructions. The probe says maybe for the
// first and rules out the second, where the unpacker refuses too. And a
// section that ends exactly at the image's end lies in the image, as the
// system loader places it; one byte less of image and it does not.
TEST_F(UnpackerProbeTest, EachProbesWindowEndsWhereItsUnpackersDoesOnRealSamples) {
  struct Family {
    const char* path;
    int slot;
    size_t window;  // starts of the form searched from the entry point
    std::optional<size_t> (*formAt)(ByteView entryCode);
  };
  const Family families[] = {
      {"/packed/upx-nrv2b-small.exe", 1, upx::kSourceWindowSize,
       [](ByteView code) { return FindPattern(upx::kAbsoluteSource, code, 0, code.size()); }},
      {"/packed/fsg133-unpackme.exe", 2, fsg::kLoaderWindow,
       [](ByteView code) -> std::optional<size_t> {
         const auto match = fsg::FindFsgLoader(code, 0);
         return match ? std::optional<size_t>(match->offset) : std::nullopt;
       }},
  };
  int found = 0;
  for (const Family& family : families) {
    const std::optional<Bytes> sample = ReadFixture(family.path);
    if (!sample) continue;
    ++found;
    const uint32_t lfanew = *ByteView(*sample).U32At(0x3C);
    const std::optional<size_t> entry = RawOffsetOf(*sample, *ByteView(*sample).U32At(lfanew + 24 + 16));
    ASSERT_TRUE(entry) << family.path;
    constexpr size_t kMoved = 0x40;  // the entry's instructions taken along
    ASSERT_LE(*entry + kMoved, sample->size());
    const std::optional<size_t> at = family.formAt(*ByteView(*sample).Sub(*entry, kMoved));
    ASSERT_TRUE(at) << family.path << ": no form at the entry point";
    for (const size_t start : {family.window - 1, family.window}) {
      SCOPED_TRACE(std::string(family.path) + ", form starting " + std::to_string(start) + " bytes from the entry");
      ASSERT_GE(start, *at);
      Bytes moved = *sample;
      ASSERT_LE(*entry + (start - *at) + kMoved, moved.size());
      std::fill(moved.begin() + static_cast<std::ptrdiff_t>(*entry),
                moved.begin() + static_cast<std::ptrdiff_t>(*entry + start - *at), uint8_t{0x90});
      std::copy(sample->begin() + static_cast<std::ptrdiff_t>(*entry),
                sample->begin() + static_cast<std::ptrdiff_t>(*entry + kMoved),
                moved.begin() + static_cast<std::ptrdiff_t>(*entry + start - *at));
      const std::vector<bool> maybe = ExpectSound({family.path, moved, family.slot});
      EXPECT_EQ(maybe[static_cast<size_t>(family.slot)], start < family.window);
    }
  }
  if (found == 0) GTEST_SKIP() << "no shared fixtures under " TK_SHARED_FIXTURES "/packed";

  // The image's size from the header: exactly the end of the section that
  // reaches furthest, and one byte short of it.
  const std::optional<Bytes> upxSample = ReadFixture("/packed/upx-nrv2b-small.exe");
  if (!upxSample) return;
  const ByteView view(*upxSample);
  const uint32_t lfanew = *view.U32At(0x3C);
  const size_t table = lfanew + 24 + *view.U16At(lfanew + 20);
  uint32_t furthest = 0;
  for (uint16_t i = 0; i < *view.U16At(lfanew + 6); ++i) {
    furthest = std::max(furthest, *view.U32At(table + 40 * size_t{i} + 12) + *view.U32At(table + 40 * size_t{i} + 16));
  }
  for (const uint32_t imageSize : {furthest, furthest - 1}) {
    SCOPED_TRACE("image of " + std::to_string(imageSize) + " bytes, a section ending at " + std::to_string(furthest));
    Bytes file = *upxSample;
    test::Put32(file, lfanew + 24 + 56, imageSize);
    EXPECT_EQ(MayBeUpx(ByteView(file)), imageSize == furthest);
    ExpectSound({"upx image size", file, 1});
  }
}

// Random bytes written over the headers, the section table and the entry
// code of packed files of every family, and files cut short.
TEST_F(UnpackerProbeTest, MutatedPackedFilesNeverMisleadAProbe) {
  std::mt19937 random(1806);
  const std::vector<Input> originals = BuiltPackedFiles();
  ASSERT_FALSE(originals.empty());
  int ruledOut = 0;
  int mutants = 0;
  for (const Input& original : originals) {
    const uint32_t lfanew = *ByteView(original.file).U32At(0x3C);
    for (int n = 0; n < 40; ++n) {
      Input mutant{original.name + " mutant " + std::to_string(n), original.file, original.owner};
      const int changes = 1 + static_cast<int>(random() % 3);
      for (int k = 0; k < changes; ++k) {
        size_t at = 0;
        switch (random() % 4) {
          case 0: at = random() % 0x40; break;                       // DOS header
          case 1: at = lfanew + random() % (248 + 3 * 40); break;    // NT headers, section table
          case 2: at = random() % std::min<size_t>(mutant.file.size(), 0x400); break;
          default: at = random() % mutant.file.size(); break;
        }
        if (at < mutant.file.size()) mutant.file[at] = static_cast<uint8_t>(random());
      }
      if (random() % 8 == 0) mutant.file.resize(random() % mutant.file.size());
      const std::vector<bool> maybe = ExpectSound(mutant);
      ++mutants;
      ruledOut += maybe[static_cast<size_t>(original.owner)] ? 0 : 1;
      if (HasFatalFailure()) return;
    }
  }
  // The mutations reach both answers.
  EXPECT_GT(ruledOut, 0);
  EXPECT_LT(ruledOut, mutants);
}

}  // namespace
}  // namespace tk
