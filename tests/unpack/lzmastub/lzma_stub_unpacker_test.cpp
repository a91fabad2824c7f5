// The LZMA-stub unpacker from file to file: every variant with streams from
// real encoders, the layout's edges, a failed write, hostile files.
#include "unpack/lzmastub/lzma_stub_unpacker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "platform/posix/posix_file_system.h"
#include "tests/support/forwarding_file_system.h"
#include "tests/support/lzma_codecs.h"
#include "tests/support/lzma_stub_builder.h"
#include "tests/support/pe_builder.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/temp_tree.h"
#include "unpack/lzmastub/lzma_stub_image.h"

namespace tk {
namespace {

using Bytes = std::vector<uint8_t>;

class LzmaStubUnpackerTest : public testing::Test {
 protected:
  std::string PathOf(std::string_view name) const { return (tree_.root() / name).string(); }

  // Writes the file as "in.exe" and unpacks it to "out.unp".
  Result<LzmaStubRecognition, LzmaStubError> Unpack(const Bytes& file) {
    tree_.Write("in.exe", file);
    return UnpackLzmaStubFile(fs_, PathOf("in.exe").c_str(), PathOf("out.unp").c_str());
  }
  std::optional<Bytes> Output() const {
    const std::optional<std::string> text = tree_.Read("out.unp");
    if (!text) return std::nullopt;
    return Bytes(text->begin(), text->end());
  }

  test::TempTree tree_;
  platform::posix::PosixFileSystem fs_{platform::posix::DriveTable{}, tree_.root().string()};
};

const char* ErrorName(const Result<LzmaStubRecognition, LzmaStubError>& r) {
  return r ? "none" : r.error().where;
}

// Every variant, each with its own lc (0 to 8, liblzma's encoder up to 4,
// the SDK's above), its parameter routine and its operand-restoring form.
// The decoded bytes hold rewritten calls, so the output equals the plain
// code only when the right restoring form ran with the right parameters.
TEST_F(LzmaStubUnpackerTest, EveryVariantUnpacks) {
  constexpr unsigned kRowLc[test::kStubVariantCount] = {3, 0, 1, 2, 4, 5, 6, 7, 8, 3, 2};
  constexpr uint32_t kCalls = 300;
  for (size_t row = 0; row < test::kStubVariantCount; ++row) {
    SCOPED_TRACE(testing::Message() << "row " << row << ", lc " << kRowLc[row]);
    test::LzmaStubRecipe recipe;
    recipe.row = row;
    recipe.lc = kRowLc[row];
    recipe.seed = static_cast<uint32_t>(row) + 40;
    recipe.destSize = 24 * 1024;
    recipe.callCount = kCalls;
    recipe.marker = 0x00;
    recipe.highByte = 0x00;
    recipe.filterAddend = 0x3000;
    recipe.orMask = 0x00400000;
    // The parameters the stub ends up with (some bytes are fixed by its
    // checks) decide how the calls must be rewritten; a first build tells them.
    recipe.stream = {0, 0};
    const std::optional<test::LzmaStubBuild> probe = test::BuildLzmaStubFile(recipe);
    ASSERT_TRUE(probe);
    const test::FilteredCode code = test::MakeFilteredCode(recipe.destSize, kCalls, probe->params, row == 8, 77);
    ASSERT_NE(code.plain, code.filtered);
    recipe.stream = *test::EncodeLzma(code.filtered, recipe.lc);

    const std::optional<test::LzmaStubBuild> build = test::BuildLzmaStubFile(recipe);
    ASSERT_TRUE(build);
    ASSERT_EQ(build->params.highByte, probe->params.highByte);
    ASSERT_EQ(build->params.marker, probe->params.marker);
    // An older, longer output is replaced whole.
    tree_.Write("out.unp", Bytes(build->image.size() * 2, 0xEE));

    const auto result = Unpack(build->file);
    ASSERT_TRUE(result) << ErrorName(result);
    EXPECT_EQ(result->variant, row);
    EXPECT_EQ(UnpackLzmaStub(fs_, PathOf("in.exe").c_str(), PathOf("out.unp").c_str()), 1);
    const std::optional<Bytes> out = Output();
    ASSERT_TRUE(out);
    EXPECT_TRUE(*out == test::ExpectedUnpackedImage(*build, code.plain));
  }
}

// The edges of the layout and of the stub's code, one change each from a
// file that unpacks.
TEST_F(LzmaStubUnpackerTest, EdgesOfTheLayoutAndTheStub) {
  std::string text;
  while (text.size() < 1000) text += "packed program. ";
  const Bytes plain(text.begin(), text.begin() + 1000);
  const Bytes stream = *test::EncodeLzmaWithLiblzma(plain, 3);
  ASSERT_LE(stream.size(), 0x3Au) << "must fit in the DOS header for the sourceRva 2 case";

  struct Case {
    const char* name;
    void (*change)(test::LzmaStubRecipe&);
    std::optional<LzmaStubError> error;
  } cases[] = {
      {"unchanged", [](test::LzmaStubRecipe&) {}, std::nullopt},
      {"e_lfanew 512", [](test::LzmaStubRecipe& s) { s.lfanew = 512; }, std::nullopt},
      {"e_lfanew 513", [](test::LzmaStubRecipe& s) { s.lfanew = 513; }, LzmaStubError::kNotPe},
      {"SizeOfImage 16 MiB", [](test::LzmaStubRecipe& s) { s.imageSize = 0x1000000; }, std::nullopt},
      {"SizeOfImage 16 MiB + 1", [](test::LzmaStubRecipe& s) { s.imageSize = 0x1000001; },
       LzmaStubError::kImageTooLarge},
      {"1025 image bytes from the entry point", [](test::LzmaStubRecipe& s) { s.slackAfterStub = 1; }, std::nullopt},
      {"1024 image bytes from the entry point", [](test::LzmaStubRecipe& s) { s.slackAfterStub = 0; },
       LzmaStubError::kStubOutsideImage},
      {"lc 9 in the mov form, lc 3 in an earlier xor form",
       [](test::LzmaStubRecipe& s) {
         s.lc = 9;
         s.extraStubBytes.push_back({0x50, {0x0F, 0xB6, 0x5F, 0xFF, 0xC1, 0xE3, 3, 0x32, 0xDB, 0x8D, 0x1C, 0x5B}});
       },
       LzmaStubError::kLiteralBitsTooLarge},
      {"xor form", [](test::LzmaStubRecipe& s) { s.xorLiteralForm = true; }, std::nullopt},
      {"filter loop at 1002", [](test::LzmaStubRecipe& s) { s.filterLoopOffset = 1002; }, std::nullopt},
      {"filter loop at 1003", [](test::LzmaStubRecipe& s) { s.filterLoopOffset = 1003; }, LzmaStubError::kNoFilterLoop},
      {"callCount one below destSize / 5", [](test::LzmaStubRecipe& s) { s.callCount = s.destSize / 5 - 1; },
       std::nullopt},
      {"callCount at destSize / 5", [](test::LzmaStubRecipe& s) { s.callCount = s.destSize / 5; },
       LzmaStubError::kParamsOutOfRange},
      {"sourceRva 2", [](test::LzmaStubRecipe& s) { s.streamInHeaders = true; }, std::nullopt},
      {"sourceRva 1",
       [](test::LzmaStubRecipe& s) {
         s.streamInHeaders = true;
         s.sourceRvaOverride = 1;
       },
       LzmaStubError::kParamsOutOfRange},
      {"stream ending the image", [](test::LzmaStubRecipe& s) { s.streamAtImageEnd = true; }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LzmaStubRecipe recipe;
    recipe.row = 0;
    recipe.stream = stream;
    recipe.destSize = static_cast<uint32_t>(plain.size());
    c.change(recipe);
    const std::optional<test::LzmaStubBuild> build = test::BuildLzmaStubFile(recipe);
    ASSERT_TRUE(build);
    fs_.Remove(PathOf("out.unp"));

    const auto result = Unpack(build->file);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, *c.error) << result.error().where;
      EXPECT_FALSE(Output()) << "no output unless unpacked";
      continue;
    }
    ASSERT_TRUE(result) << ErrorName(result);
    const std::optional<Bytes> out = Output();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), build->image.size());
    EXPECT_TRUE(*out == test::ExpectedUnpackedImage(*build, plain));
    EXPECT_EQ((*out)[build->params.sourceRva - 1], 0);
  }
}

// A stream cut short (and ending the image) decodes as far as it goes; the
// rest of the destination keeps the section's bytes, and the image is
// written all the same.
TEST_F(LzmaStubUnpackerTest, StreamEndingEarlyStillWritesTheImage) {
  const Bytes plain = test::MakeCompressibleBytes(20000, 55);
  const Bytes stream = *test::EncodeLzmaWithSdk(plain, 5);
  test::LzmaStubRecipe recipe;
  recipe.row = 5;
  recipe.lc = 5;
  recipe.stream.assign(stream.begin(), stream.begin() + stream.size() / 2);
  recipe.destSize = static_cast<uint32_t>(plain.size());
  recipe.streamAtImageEnd = true;
  const std::optional<test::LzmaStubBuild> build = test::BuildLzmaStubFile(recipe);
  ASSERT_TRUE(build);

  EXPECT_EQ(UnpackLzmaStub(fs_, tree_.Write("in.exe", build->file).c_str(), PathOf("out.unp").c_str()), 1);
  const std::optional<Bytes> out = Output();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), build->image.size());
  const auto dest = out->begin() + build->params.destRva;
  const size_t good = std::mismatch(dest, dest + plain.size(), plain.begin()).first - dest;
  EXPECT_GT(good, plain.size() / 4);
  EXPECT_LT(good, plain.size());
  // At most one symbol (a match of up to 273 bytes) is decoded from the 0xFF bytes past the input.
  const size_t untouched = std::min(plain.size(), good + 273);
  EXPECT_TRUE(std::all_of(dest + untouched, dest + plain.size(), [&](uint8_t b) { return b == recipe.fill; }));
  EXPECT_EQ((*out)[build->lfanew + 0x28], static_cast<uint8_t>(build->params.entryRva));
}

// Sections are placed only when they end before the image's end; otherwise
// the flat copy of the file stays in their place. A short read keeps what
// was there.
TEST_F(LzmaStubUnpackerTest, SectionsEndingAtTheImageEndAreSkipped) {
  struct Case {
    uint32_t imageSize;
    std::optional<uint32_t> rawPointer;
    uint8_t expected;
  } cases[] = {
      {0x2201, std::nullopt, 'B'},
      {0x2200, std::nullopt, 'F'},
      {0x2201, 0x100000, 'F'},  // raw data past the end of the file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.imageSize);
    test::PeBuilder pe;
    pe.AddSection({".a", 0x1000, 0, Bytes(0x200, 'A'), 0xE0000060, {}, {}});
    pe.AddSection({".b", 0x2000, 0, Bytes(0x200, 'B'), 0xE0000060, {}, c.rawPointer});
    pe.Overlay(Bytes(0x2000, 'F'));
    pe.SizeOfImageOverride(c.imageSize);
    tree_.Write("in.exe", pe.Build());
    auto file = fs_.Open(PathOf("in.exe"), platform::OpenMode::kRead);
    ASSERT_TRUE(file);
    const auto image = LoadLzmaStubImage(*file);
    ASSERT_TRUE(image) << image.error().where;
    ASSERT_EQ(image->bytes.size(), c.imageSize);
    EXPECT_EQ(image->bytes[0x1000], 'A');
    EXPECT_EQ(image->bytes[0x1000 + 0x1FF], 'A');
    EXPECT_EQ(image->bytes[0x2000], c.expected);
    EXPECT_EQ(image->bytes[0x21FF], c.expected);
  }
}

TEST_F(LzmaStubUnpackerTest, FilesThatAreNotPackedYieldNothing) {
  test::PeBuilder pe;
  pe.AddSection({".text", 0, 0, Bytes(0x400, 0xC3), 0xE0000060, {}, {}});
  const Bytes program = pe.Build();
  struct Case {
    const char* name;
    Bytes file;
    LzmaStubError error;
  } cases[] = {
      {"plain program", program, LzmaStubError::kNoLiteralCode},
      {"1023 bytes", Bytes(program.begin(), program.begin() + 1023), LzmaStubError::kShortFile},
      {"no MZ", [&] { Bytes b = program; b[0] = 'N'; return b; }(), LzmaStubError::kNotPe},
      {"negative e_lfanew", [&] { Bytes b = program; test::Put32(b, 0x3C, 0xFFFFFF80); return b; }(),
       LzmaStubError::kNotPe},
      {"section table past 1024 bytes", [&] { Bytes b = program; test::Put16(b, 0x80 + 20, 0x380); return b; }(),
       LzmaStubError::kHeadersTooLarge},
      {"first section's data past the image",
       [&] { Bytes b = program; test::Put32(b, 0x80 + 0xF8 + 20, 0x10000); return b; }(),
       LzmaStubError::kSectionDataOutside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = Unpack(c.file);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.error) << result.error().where;
    EXPECT_EQ(UnpackLzmaStub(fs_, PathOf("in.exe").c_str(), PathOf("out.unp").c_str()), 0);
    EXPECT_FALSE(Output());
  }
  EXPECT_EQ(UnpackLzmaStub(fs_, nullptr, PathOf("out.unp").c_str()), 0);
  EXPECT_EQ(UnpackLzmaStub(fs_, PathOf("in.exe").c_str(), nullptr), 0);
  EXPECT_EQ(UnpackLzmaStub(fs_, PathOf("missing.exe").c_str(), PathOf("out.unp").c_str()), 0);
}

// A file system whose files take only half of each write, as a full disk would.
class ShortWriteFileSystem final : public test::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;

  class HalfFile final : public test::ForwardingFile {
   public:
    using ForwardingFile::ForwardingFile;
    size_t Write(std::span<const uint8_t> bytes) override { return real().Write(bytes.first(bytes.size() / 2)); }
  };

  std::unique_ptr<platform::File> Open(std::string_view path, platform::OpenMode mode) override {
    auto file = real().Open(path, mode);
    if (!file || mode == platform::OpenMode::kRead) return file;
    return std::make_unique<HalfFile>(std::move(file));
  }
};

// A cut image must not pass for the unpacked program: the unpacker fails
// and leaves no output, so the caller falls back to its copy of the input.
TEST_F(LzmaStubUnpackerTest, FailedWriteLeavesNoOutput) {
  const Bytes plain = test::MakeCompressibleBytes(4000, 66);
  test::LzmaStubRecipe recipe;
  recipe.row = 9;
  recipe.stream = *test::EncodeLzmaWithLiblzma(plain, 3);
  recipe.destSize = static_cast<uint32_t>(plain.size());
  const std::optional<test::LzmaStubBuild> build = test::BuildLzmaStubFile(recipe);
  ASSERT_TRUE(build);
  tree_.Write("in.exe", build->file);

  ShortWriteFileSystem shortWrites(fs_);
  const auto result = UnpackLzmaStubFile(shortWrites, PathOf("in.exe").c_str(), PathOf("out.unp").c_str());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, LzmaStubError::kOutputFailed);
  EXPECT_FALSE(Output());
  EXPECT_EQ(UnpackLzmaStub(fs_, PathOf("in.exe").c_str(), PathOf("out.unp").c_str()), 1) << "the same file unpacks";
}

// Damaged packed files, bytes changed in the headers, the stub, the
// parameter block and the stream, or cut short: the unpacker either writes
// an image of SizeOfImage bytes or nothing, and never reads or writes
// outside its buffers (run under the asan preset).
TEST_F(LzmaStubUnpackerTest, HostileFilesAreHandledSafely) {
  const Bytes plain = test::MakeCompressibleBytes(6000, 88);
  std::vector<test::LzmaStubBuild> builds;
  for (size_t row : {0u, 1u, 4u, 6u, 8u, 10u}) {
    test::LzmaStubRecipe recipe;
    recipe.row = row;
    recipe.lc = row == 8 ? 7 : 3;
    recipe.stream = *test::EncodeLzma(plain, recipe.lc);
    recipe.destSize = static_cast<uint32_t>(plain.size());
    recipe.callCount = 100;
    builds.push_back(*test::BuildLzmaStubFile(recipe));
  }
  std::mt19937 rng(1234);
  size_t unpacked = 0;
  for (int round = 0; round < 240; ++round) {
    SCOPED_TRACE(round);
    const test::LzmaStubBuild& b = builds[static_cast<size_t>(round) % builds.size()];
    Bytes file = b.file;
    // Aim the damage at the bytes the unpacker interprets.
    const size_t areas[][2] = {{0, 0x400},
                               {b.entryPoint, b.entryPoint + 0x400},
                               {b.paramBlock - 32, b.paramBlock + 128},
                               {b.params.sourceRva - 1, b.params.sourceRva + 64},
                               {0, file.size()}};
    for (int hits = 1 + static_cast<int>(rng() % 6); hits > 0; --hits) {
      const auto& area = areas[rng() % 5];
      const size_t at = area[0] + rng() % (area[1] - area[0]);
      if (at < file.size()) file[at] = (rng() % 3 == 0) ? static_cast<uint8_t>(rng()) : file[at] ^ 0x80;
    }
    if (rng() % 8 == 0) file.resize(rng() % file.size());
    fs_.Remove(PathOf("out.unp"));
    const auto result = Unpack(file);
    const std::optional<Bytes> out = Output();
    EXPECT_EQ(result.ok(), out.has_value());
    if (result && out) {
      ++unpacked;
      const ByteView headers(file);
      const std::optional<uint32_t> lfanew = headers.U32At(0x3C);
      ASSERT_TRUE(lfanew);
      EXPECT_EQ(out->size(), headers.U32At(*lfanew + 0x50));
    }
  }
  EXPECT_GT(unpacked, 0u) << "some damage leaves the stub recognisable";
}

}  // namespace
}  // namespace tk
