// Stub recognition: the checksum, the variant table, the code searches, the
// parameter routines and their checks.
#include "unpack/lzmastub/lzma_stub_recognition.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string_view>
#include <vector>

#include "tests/support/lzma_codecs.h"
#include "tests/support/lzma_stub_builder.h"
#include "tests/support/pe_builder.h"
#include "tests/support/sample_bytes.h"
#include "unpack/lzmastub/lzma_stub_image.h"
#include "unpack/lzmastub/lzma_stub_unpacker.h"
#include "unpack/lzmastub/lzma_stub_variants.h"
#include "unpack/lzmastub/stub_checksum.h"

namespace tk {
namespace {

using test::kStubCodeSize;

TEST(StubChecksum, KnownValues) {
  struct Case {
    std::string_view bytes;
    uint32_t sum;
  } cases[] = {
      {"", 0},
      {"abc", 0x00616260},       // three shifts by 8
      {"abcde", 0xA3050669},     // the fifth byte switches to shifts by 1
      {"\x80\x80\x80\x80\x80\x80\x80\x80\x80", 0x80000C80},  // bits shifted out of the top are lost
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StubChecksum(AsBytes(c.bytes)), c.sum) << c.bytes;
  }
  static_assert(StubChecksum(ByteView()) == 0);
}

// A stub whose free bytes are random and whose checks for `rows` all hold.
std::array<uint8_t, kStubCodeSize> SolvedStub(std::initializer_list<size_t> rows, uint32_t seed) {
  std::array<uint8_t, kStubCodeSize> code{};
  std::mt19937 rng(seed);
  for (uint8_t& b : code) b = static_cast<uint8_t>(rng());
  std::vector<bool> pinned(kStubCodeSize, false);
  std::vector<test::StubChecksumTarget> targets;
  for (size_t row : rows) {
    auto checks = test::StubVariantChecks(row);
    targets.insert(targets.end(), checks.begin(), checks.end());
  }
  EXPECT_TRUE(test::SolveStubChecksums(code, pinned, targets));
  return code;
}

ByteView View(const std::array<uint8_t, kStubCodeSize>& code) { return ByteView(code.data(), code.size()); }

// Each row is told by all of its checks: the solved stub is that row, and
// damaging any one checked region (or checked byte) makes it not that row.
TEST(LzmaStubVariants, EveryRowIsToldByEveryCheck) {
  for (size_t row = 0; row < test::kStubVariantCount; ++row) {
    SCOPED_TRACE(row);
    const auto code = SolvedStub({row}, static_cast<uint32_t>(row + 1));
    EXPECT_EQ(IdentifyLzmaStubVariant(View(code)), row);
    for (const test::StubChecksumTarget& check : test::StubVariantChecks(row)) {
      SCOPED_TRACE(check.offset);
      auto damaged = code;
      damaged[check.offset + check.length / 2] ^= 0x01;
      EXPECT_FALSE(MatchesStubVariant(LzmaStubVariantTable[row], View(damaged)));
      EXPECT_NE(IdentifyLzmaStubVariant(View(damaged)), row);
    }
  }
  std::array<uint8_t, kStubCodeSize> zeros{};
  EXPECT_EQ(IdentifyLzmaStubVariant(View(zeros)), std::nullopt);
}

// Rows are tried in order: a stub that passes two rows is the earlier one.
// (Rows 5 and 6 check regions that other rows leave free, so they can be
// met together with the others.)
TEST(LzmaStubVariants, FirstMatchingRowWins) {
  struct Case {
    size_t earlier, later;
  } cases[] = {{0, 5}, {3, 6}, {5, 6}, {6, 7}, {6, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.earlier << " and " << c.later);
    const auto code = SolvedStub({c.earlier, c.later}, 9);
    EXPECT_TRUE(MatchesStubVariant(LzmaStubVariantTable[c.later], View(code)));
    EXPECT_EQ(IdentifyLzmaStubVariant(View(code)), c.earlier);
  }
}

using Patch = std::pair<size_t, std::vector<uint8_t>>;

std::array<uint8_t, kStubCodeSize> StubWith(std::initializer_list<Patch> patches) {
  std::array<uint8_t, kStubCodeSize> code{};
  code.fill(0x90);
  for (const auto& [offset, bytes] : patches) std::copy(bytes.begin(), bytes.end(), code.begin() + offset);
  return code;
}

std::vector<uint8_t> MovForm(uint8_t lc) {
  return {0x0F, 0xB6, 0x5F, 0xFF, 0xC1, 0xE3, lc, 0xB3, 0x00, 0x8D, 0x1C, 0x5B};
}
std::vector<uint8_t> XorForm(uint8_t lc) {
  return {0x0F, 0xB6, 0x5F, 0xFF, 0xC1, 0xE3, lc, 0x32, 0xDB, 0x8D, 0x1C, 0x5B};
}

TEST(LzmaStubRecognition, FindsTheLiteralCode) {
  struct Case {
    const char* name;
    std::array<uint8_t, kStubCodeSize> code;
    std::optional<size_t> offset;
    uint8_t lc;
  } cases[] = {
      {"mov form", StubWith({{0x40, MovForm(3)}}), 0x40, 3},
      {"xor form", StubWith({{0x40, XorForm(5)}}), 0x40, 5},
      {"mov form at 127", StubWith({{127, MovForm(8)}}), 127, 8},
      {"mov form at 128 is not looked at", StubWith({{128, MovForm(2)}}), std::nullopt, 0},
      // The mov form anywhere wins over an earlier xor form, even with lc 9.
      {"mov form first", StubWith({{0x10, XorForm(3)}, {0x60, MovForm(9)}}), 0x60, 9},
      {"neither", StubWith({{0x10, {0x0F, 0xB6, 0x5F, 0xFF, 0xC1, 0xE3, 3, 0xB3, 0x01, 0x8D, 0x1C, 0x5B}}}),
       std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<LiteralCodeMatch> found = FindLiteralCode(View(c.code));
    ASSERT_EQ(found.has_value(), c.offset.has_value());
    if (found) {
      EXPECT_EQ(found->offset, *c.offset);
      EXPECT_EQ(found->lc, c.lc);
    }
  }
}

TEST(LzmaStubRecognition, FilterAndImportLoopBounds) {
  const std::vector<uint8_t> filter = {0x04, 0x18, 0x3C, 0x02, 0x73};
  EXPECT_EQ(FindOperandFilterLoop(View(StubWith({{255, filter}}))), std::nullopt);
  EXPECT_EQ(FindOperandFilterLoop(View(StubWith({{256, filter}}))), 256u);
  EXPECT_EQ(FindOperandFilterLoop(View(StubWith({{1002, filter}}))), 1002u);
  EXPECT_EQ(FindOperandFilterLoop(View(StubWith({{1003, filter}}))), std::nullopt);

  // or eax, eax in place of test; jz back by 0x30.
  const std::vector<uint8_t> loop = {0x46, 0xAD, 0x0B, 0xC0, 0x0F, 0x84, 0xD0,
                                     0xFF, 0xFF, 0xFF, 0x56, 0x97, 0xFF, 0x53};
  EXPECT_EQ(FindImportLoop(View(StubWith({{255, loop}}))), std::nullopt);
  EXPECT_EQ(FindImportLoop(View(StubWith({{256, loop}}))), 256u);
  EXPECT_EQ(FindImportLoop(View(StubWith({{1007, {loop.begin(), loop.begin() + 14}}}))), 1007u);
  EXPECT_EQ(FindImportLoop(View(StubWith({{300, loop}, {600, loop}}))), 300u);
  auto broken = loop;
  broken[11] = 0x96;
  EXPECT_EQ(FindImportLoop(View(StubWith({{300, broken}}))), std::nullopt);

  LzmaStubContext stub;
  stub.entryCode = StubWith({{300, loop}});
  stub.entryPoint = 0x5000;
  EXPECT_EQ(ImportLoopTarget(stub, 300), 0x5000u + 300 + 10 - 0x30);
}

TEST(LzmaStubParams, Checks) {
  LzmaStubParams good;
  good.entryRva = 0x1000;
  good.sourceRva = 0x3000;
  good.destRva = 0x1000;
  good.destSize = 0x1000;
  good.callCount = 0x1000 / 5 - 1;
  const uint64_t n = 0x4000;
  ASSERT_TRUE(CheckLzmaStubParams(good, n));
  struct Case {
    const char* name;
    void (*change)(LzmaStubParams&);
    bool ok;
  } cases[] = {
      {"callCount at destSize / 5", [](LzmaStubParams& p) { p.callCount = p.destSize / 5; }, false},
      {"sourceRva 1", [](LzmaStubParams& p) { p.sourceRva = 1; }, false},
      {"sourceRva 2", [](LzmaStubParams& p) { p.sourceRva = 2; }, true},
      {"sourceRva at the end", [](LzmaStubParams& p) { p.sourceRva = 0x4000; }, false},
      {"entryRva at the end", [](LzmaStubParams& p) { p.entryRva = 0x4000; }, false},
      {"destination ending at the end", [](LzmaStubParams& p) { p.destSize = 0x3000; }, false},
      {"destination ending one before", [](LzmaStubParams& p) { p.destSize = 0x2FFF; }, true},
      {"destination wrapping", [](LzmaStubParams& p) { p.destRva = 0x3FFF; p.destSize = 0xFFFFFFFF; }, false},
      {"destRva at the end", [](LzmaStubParams& p) { p.destRva = 0x4000; p.destSize = 0; }, false},
  };
  for (const Case& c : cases) {
    LzmaStubParams p = good;
    c.change(p);
    EXPECT_EQ(CheckLzmaStubParams(p, n), c.ok) << c.name;
  }
}

// A built image for `row`, with the stub copies taken from it.
struct BuiltStub {
  test::LzmaStubBuild build;
  LzmaStubContext context;
};

BuiltStub Build(size_t row, std::vector<size_t> alsoMatch = {}) {
  const std::vector<uint8_t> plain = test::MakeCompressibleBytes(2000, 3);
  test::LzmaStubRecipe recipe;
  recipe.row = row;
  recipe.alsoMatchRows = std::move(alsoMatch);
  recipe.lc = 3;
  recipe.stream = *test::EncodeLzmaWithLiblzma(plain, 3);
  recipe.destSize = static_cast<uint32_t>(plain.size());
  recipe.callCount = 17;
  recipe.marker = 0x3A;
  recipe.highByte = 0x91;
  recipe.filterAddend = 0x1234;
  recipe.orMask = 0x00400000;
  std::optional<test::LzmaStubBuild> build = test::BuildLzmaStubFile(recipe);
  EXPECT_TRUE(build);
  auto context = CopyLzmaStubCode(ByteView(build->image.data(), build->image.size()), build->lfanew);
  EXPECT_TRUE(context);
  return BuiltStub{std::move(*build), *context};
}

// Each row's parameter routine finds every field where its stub keeps it.
TEST(LzmaStubRecognition, EveryRowReadsItsParameters) {
  for (size_t row = 0; row < test::kStubVariantCount; ++row) {
    SCOPED_TRACE(row);
    const BuiltStub b = Build(row);
    const auto found = RecognizeLzmaStub(ByteView(b.build.image.data(), b.build.image.size()), b.context);
    ASSERT_TRUE(found) << static_cast<int>(found.error().code);
    EXPECT_EQ(found->variant, row);
    EXPECT_EQ(found->params, b.build.params);
  }
}

// Each routine bounds the image offsets it reads: a parameter block that
// runs off the image's end fails the routine.
TEST(LzmaStubRecognition, ParameterBlocksPastTheImageFail) {
  for (size_t row = 0; row < test::kStubVariantCount; ++row) {
    SCOPED_TRACE(row);
    BuiltStub b = Build(row);
    const uint32_t n = static_cast<uint32_t>(b.build.image.size());
    const uint32_t ib = b.context.imageBase;
    const uint32_t o = n - 8;
    // Where each stub keeps its pointer to the block.
    if (row == 1) {
      PutU32(b.context.entryCode, 3, ib + o - 4);  // the block's second part runs off the end
    } else if (row == 6) {
      PutU32(b.context.entryCode, 6, b.context.entryPoint + 22 - o);
    } else {
      PutU32(b.context.entryCode, 1, ib + o);
    }
    const auto found = RecognizeLzmaStub(ByteView(b.build.image.data(), n), b.context);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().code, LzmaStubError::kParamsUnreadable);
  }
}

// Every routine on stubs whose block pointers lead anywhere near the
// image's end (and past it, and around the 32-bit wrap) reads only inside
// the image (checked under the asan preset) and fails rather than guesses.
TEST(LzmaStubRecognition, ParameterRoutinesStayInsideTheImage) {
  std::mt19937 rng(77);
  std::vector<uint8_t> image(0x3000);
  for (uint8_t& b : image) b = static_cast<uint8_t>(rng());
  const uint32_t n = static_cast<uint32_t>(image.size());
  size_t failures = 0, pastTheEnd = 0;
  for (const LzmaStubVariant& variant : LzmaStubVariantTable) {
    for (int round = 0; round < 400; ++round) {
      LzmaStubContext stub;
      for (uint8_t& b : stub.entryCode) b = static_cast<uint8_t>(rng());
      stub.imageBase = static_cast<uint32_t>(rng());
      stub.entryPoint = static_cast<uint32_t>(rng() % n);
      const uint32_t offset = static_cast<uint32_t>(round % 4 == 0 ? rng() : n - 128 + rng() % 256);
      for (size_t at : {size_t{1}, size_t{3}, size_t{6}}) PutU32(stub.entryCode, at, stub.imageBase + offset);
      stub.entryCode[1] = static_cast<uint8_t>(rng() % 4);  // routine B's count
      LzmaStubParams params;
      const bool read = variant.readParams(ByteView(image.data(), image.size()), stub, params);
      if (!read) ++failures;
      // Blocks that start past the image's end (routine B's count changes
      // only the low byte of one pointer) cannot be read.
      if (uint64_t{offset} >= uint64_t{n} + 0x100) {
        EXPECT_FALSE(read) << "offset " << offset << ", round " << round;
        ++pastTheEnd;
      }
    }
  }
  EXPECT_GT(failures, 0u);
  EXPECT_GT(pastTheEnd, 0u);
  LzmaStubParams params;
  EXPECT_FALSE(ReadStubParamsA(ByteView(), LzmaStubContext{}, params)) << "an empty image";
}

TEST(LzmaStubRecognition, RoutineSpecificBounds) {
  {
    // Routine E reads 24 bytes in front of its block.
    BuiltStub b = Build(4);
    PutU32(b.context.entryCode, 1, b.context.imageBase + 20);
    const auto found = RecognizeLzmaStub(ByteView(b.build.image.data(), b.build.image.size()), b.context);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().code, LzmaStubError::kParamsUnreadable);
  }
  {
    // Routine G with no distance to its block fills nothing; the zero source fails the checks.
    BuiltStub b = Build(6);
    PutU32(b.context.entryCode, 6, 0);
    const auto found = RecognizeLzmaStub(ByteView(b.build.image.data(), b.build.image.size()), b.context);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().code, LzmaStubError::kParamsOutOfRange);
  }
}

// Only the first matching row's routine runs: when its parameters fail, no
// later row is tried, although the later row's routine would succeed on the
// same image. (No stub passes rows 3 and 4 together: their checks over the
// same bytes disagree. Rows 5 and 6 check regions the others leave free.)
TEST(LzmaStubRecognition, OnlyTheFirstMatchingRowsRoutineRuns) {
  struct Case {
    size_t earlier, later;
    LzmaStubError error;
  } cases[] = {
      // Routine D reads routine F's block at the wrong places.
      {3, 5, LzmaStubError::kParamsOutOfRange},
      // Routine F's block pointer, which routine G does not use, leads past the image.
      {5, 6, LzmaStubError::kParamsUnreadable},
  };
  for (const Case& c : cases) {
    for (bool both : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.earlier << " and " << c.later << (both ? ", both" : ", later only"));
      BuiltStub b = Build(c.later, both ? std::vector<size_t>{c.earlier} : std::vector<size_t>{});
      std::vector<uint8_t>& image = b.build.image;
      if (c.later == 6) {
        PutU32(image, b.build.entryPoint + 1, b.context.imageBase + static_cast<uint32_t>(image.size()));
      }
      const auto result = UnpackLzmaStubImage(image, b.build.lfanew);
      if (both) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, c.error);
        EXPECT_EQ(result.error().offset, c.earlier) << "the row whose parameters failed";
      } else {
        ASSERT_TRUE(result);
        EXPECT_EQ(result->variant, c.later);
      }
    }
  }
}

}  // namespace
}  // namespace tk
