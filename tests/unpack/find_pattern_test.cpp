// Tests of the wildcard byte-pattern language and its search.
#include "unpack/find_pattern.h"

#include <gtest/gtest.h>

#include <vector>

namespace tk {
namespace {

// CompilePattern works in a constant expression, so the size is checked by static_assert; each
// token is two characters and one separator.
TEST(FindPatternTest, ParsesTokensThreeCharactersApart) {
  constexpr BytePattern pattern = CompilePattern("BE XX xx 8d ZD");
  static_assert(pattern.size() == 4);
  EXPECT_EQ(pattern.ByteAt(0), 0xBE);
  EXPECT_TRUE(pattern.IsWildcard(1));
  EXPECT_TRUE(pattern.IsWildcard(2));
  EXPECT_EQ(pattern.ByteAt(3), 0x8D);  // lower-case hex digits
  // The separator is not read, "Z" ends the pattern even with text after it,
  // and the end of the text ends it too.
  EXPECT_EQ(BytePattern::Parse("01-02-ZD 03 04")->size(), 2u);
  EXPECT_EQ(BytePattern::Parse("01 02")->size(), 2u);
  // A lower-case z also ends the pattern, and an end token alone gives an empty pattern.
  EXPECT_EQ(BytePattern::Parse("zD")->size(), 0u);
}

TEST(FindPatternTest, RejectsMalformedTexts) {
  // Bad hex digits, a truncated token, a single character and a separator where a token belongs
  // are all rejected, and FindPattern on such text returns nothing instead of searching.
  for (const char* text : {"G1 ZD", "01 0", "0", "01 Q2 ZD", "-- ZD"}) {
    EXPECT_FALSE(BytePattern::Parse(text)) << text;
    const std::vector<uint8_t> bytes(8, 0);
    EXPECT_FALSE(FindPattern(text, ByteView(bytes.data(), bytes.size()), 0, bytes.size())) << text;
  }
  std::string tooLong;
  // kMaxLength + 1 tokens, one over the limit; the end of the text ends the pattern without ZD.
  for (size_t i = 0; i <= BytePattern::kMaxLength; ++i) tooLong += "00 ";
  EXPECT_FALSE(BytePattern::Parse(tooLong));
}

struct SearchCase {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* pattern;
  size_t start;
  size_t end;
  // The position of the first match, or nullopt for none.
  std::optional<size_t> expected;
};

TEST(FindPatternTest, FindsTheFirstMatchInTheWindow) {
  // The cases fix the window rules: a match must start in [start, end) but may read past end while
  // it stays inside the buffer, a trailing wildcard still needs a byte to exist, end is clamped to
  // the buffer size, and start at or past end finds nothing.
  const std::vector<SearchCase> cases = {
      {"literal at start", {0xBE, 1, 2, 3, 4, 0x8D, 0xBE, 0}, "BE XX XX XX XX 8D BE ZD", 0, 8, 0},
      {"wildcards take any value", {0, 0xBE, 0xBE, 0x8D, 0xBE, 0xFF, 0x8D, 0xBE}, "BE XX XX XX XX 8D BE ZD", 0, 8, 1},
      {"first of two matches", {0xE8, 0, 0, 0, 0, 0xE8, 0, 0, 0, 0}, "E8 00 00 00 00 ZD", 0, 10, 0},
      {"start skips an earlier match", {0xE8, 0, 0, 0, 0, 0xE8, 0, 0, 0, 0}, "E8 00 00 00 00 ZD", 1, 10, 5},
      {"match must start before end", {1, 2, 3, 0xAA, 0xBB}, "AA BB ZD", 0, 3, std::nullopt},
      {"match may run past window end", {1, 2, 3, 0xAA, 0xBB}, "AA BB ZD", 0, 4, 3},
      {"no match past buffer end", {1, 2, 3, 0xAA}, "AA BB ZD", 0, 4, std::nullopt},
      {"trailing wildcard past buffer end", {1, 2, 3, 0xAA}, "AA XX ZD", 0, 4, std::nullopt},
      {"trailing wildcard inside buffer", {1, 2, 0xAA, 0}, "AA XX ZD", 0, 4, 2},
      {"end clamped to buffer", {1, 0xAA, 0xBB}, "AA BB ZD", 0, 1000, 1},
      {"empty window", {0xAA, 0xBB}, "AA BB ZD", 1, 1, std::nullopt},
      {"start past end", {0xAA, 0xBB}, "AA BB ZD", 5, 2, std::nullopt},
      {"leading wildcard", {7, 0xAA, 9, 0xAA}, "XX AA ZD", 1, 4, 2},
      {"near miss then match", {0xAA, 0xBC, 0xAA, 0xBB}, "AA BB ZD", 0, 4, 2},
      {"empty pattern matches at start", {1, 2}, "ZD", 1, 2, 1},
  };
  // Each case runs through both the text overload and a parsed BytePattern, and both must give the
  // expected answer.
  for (const auto& c : cases) {
    const ByteView view(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(FindPattern(c.pattern, view, c.start, c.end), c.expected) << c.name;
    const auto compiled = BytePattern::Parse(c.pattern);
    // ASSERT stops the test here, since the second search needs the parsed pattern.
    ASSERT_TRUE(compiled) << c.name;
    EXPECT_EQ(FindPattern(*compiled, view, c.start, c.end), c.expected) << c.name;
  }
}

// A window cut out of a larger buffer: matches may read past the window into
// the rest of the buffer, and every split point gives the same answer.
TEST(FindPatternTest, WindowInsideALargerBufferAtEverySplit) {
  std::vector<uint8_t> bytes(64, 0x90);
  const std::vector<uint8_t> stub = {0x11, 0xDB, 0x11, 0xC0, 0x01, 0xDB, 0x73, 0xEF, 0x75, 0x09};
  std::copy(stub.begin(), stub.end(), bytes.begin() + 30);
  const ByteView view(bytes.data(), bytes.size());
  constexpr BytePattern kLoop = CompilePattern("11 DB 11 C0 01 DB 73 XX 75 XX ZD");
  // end runs from 0 to 64: the stub at 30 is found for every end above 30, because a match only
  // has to start before end; at end 31 its ten bytes still run on to position 40.
  for (size_t end = 0; end <= bytes.size(); ++end) {
    const auto found = FindPattern(kLoop, view, 0, end);
    if (end > 30) {
      EXPECT_EQ(found, 30u) << end;
    } else {
      EXPECT_FALSE(found) << end;
    }
  }
}

}  // namespace
}  // namespace tk
