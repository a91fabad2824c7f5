// Descrambling, validation and parsing of stored signature sets.
#include "signatures/signature_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "common/crc32.h"
#include "signatures/scramble.h"
#include "signatures/signature_matcher.h"
#include "tests/support/signature_sets.h"

namespace tk {
namespace {

using namespace sigformat;

// Two header words, four patterns and two rules, written out of order on purpose: the two records
// of id 5 are not adjacent, rule 3 refers to rule 9 declared before it, and pattern 1 has no bytes
// but flags 9, which include the mask bit 8.
constexpr const char* kSource = R"(
header 2 0x11111111
header 20 0x22222222
pattern 5 five_b = text "beta" spare 7 8
pattern 2 two = hex "FF 01" mask "0F FF"
pattern 5 five_a = hex "41 42"
pattern 1 empty = hex "" flags 9
rule 9 nine counted = $5
rule 3 three = @9
)";

ByteView View(const std::vector<uint8_t>& bytes) { return ByteView(bytes.data(), bytes.size()); }

// The helpers address the set by 32-bit word, so word n sits at byte 4 * n; word 3, for example,
// is bytes 12 to 15.
void Put(std::vector<uint8_t>& bytes, size_t word, uint32_t value) { PutU32(bytes, 4 * word, value); }
// The optional from U32At is read without a check, so callers pass only words that lie inside the
// buffer.
uint32_t Word(const std::vector<uint8_t>& bytes, size_t word) { return *View(bytes).U32At(4 * word); }

// Descrambling XORs byte i with key byte i % 4, lowest byte first. Zero input therefore shows the
// key bytes: D4 C3 B2 A1 D4 for five bytes. A second pass restores the zeros. The lengths include
// 0 and lengths that are not whole words.
TEST(ScrambleTest, XorsWithLittleEndianKeyBytesByPosition) {
  const uint32_t key = 0xA1B2C3D4;
  for (size_t length : {0u, 1u, 3u, 4u, 5u, 7u, 9u}) {
    std::vector<uint8_t> bytes(length, 0);
    DescrambleSignatureResource(bytes, key);
    for (size_t i = 0; i < length; ++i) {
      EXPECT_EQ(bytes[i], static_cast<uint8_t>(key >> (8 * (i % 4)))) << "length " << length << " byte " << i;
    }
    DescrambleSignatureResource(bytes, key);
    EXPECT_EQ(bytes, std::vector<uint8_t>(length, 0));
  }
  std::vector<uint8_t> stored(5, 0xFF);
  auto copy = DescrambledCopy(View(stored), key);
  EXPECT_EQ(copy.size(), 5u);
  // The copy keeps its size of 5, but its storage reaches the next multiple of 4, here 8.
  EXPECT_GE(copy.capacity(), 8u);
  // Byte 4 wraps to key byte 0, the low byte 0xD4, so 0xFF becomes 0x2B.
  EXPECT_EQ(copy[4], static_cast<uint8_t>(0xFF ^ 0xD4));
}

TEST(SignatureSetTest, ParsesRecordsSortedWithMasksApplied) {
  auto plain = test::PlainSetFromSource(kSource);
  auto set = ParseSignatureSet(View(plain));
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->header()[0], kMagic);
  EXPECT_EQ(set->header()[2], 0x11111111u);
  EXPECT_EQ(set->header()[20], 0x22222222u);
  // The stored CRC word comes through into the parsed header unchanged.
  EXPECT_EQ(set->header()[kHeaderCrcWord], Word(plain, kHeaderCrcWord));

  ASSERT_EQ(set->patternCount(), 4u);
  const auto patterns = set->patterns();
  // Ascending ids; the two records of id 5 are neighbours.
  EXPECT_EQ(patterns[0].id, 1u);
  EXPECT_EQ(patterns[1].id, 2u);
  EXPECT_EQ(patterns[2].id, 5u);
  EXPECT_EQ(patterns[3].id, 5u);
  // Masked pattern: FF under mask 0F is kept as 0F.
  EXPECT_EQ(patterns[1].pattern, (std::vector<uint8_t>{0x0F, 0x01}));
  EXPECT_EQ(patterns[1].mask, (std::vector<uint8_t>{0x0F, 0xFF}));
  // No bytes: no pattern and no mask although bit 3 is set; the label is read.
  EXPECT_TRUE(patterns[0].pattern.empty());
  EXPECT_FALSE(patterns[0].HasMask());
  EXPECT_EQ(patterns[0].flags, 9u);
  EXPECT_EQ(std::string(patterns[0].label.begin(), patterns[0].label.end()), "empty");
  const PatternRecord& beta = patterns[2].label.size() == 6 ? patterns[2] : patterns[3];
  EXPECT_EQ(beta.spare1, 7u);
  EXPECT_EQ(beta.spare2, 8u);
  EXPECT_EQ(beta.length, 4u);

  // Rules are sorted by id as well, so rule 3 comes first although it is written second.
  ASSERT_EQ(set->ruleCount(), 2u);
  EXPECT_EQ(set->rules()[0].id, 3u);
  EXPECT_EQ(set->rules()[1].id, 9u);
  EXPECT_TRUE(set->rules()[1].IsCounted());
  // The expression "$5", a single pattern reference, takes 8 bytes.
  EXPECT_EQ(set->rules()[1].expressionLength, 8u);
}

// The as-stored parse keeps file order, so five_b (id 5) comes first and pattern 2 keeps its
// unmasked 0xFF. The matcher refuses to build on such a set.
TEST(SignatureSetTest, AsStoredKeepsOrderAndStoredBits) {
  auto plain = test::PlainSetFromSource(kSource);
  auto set = ParseSignatureSetAsStored(View(plain));
  ASSERT_NE(set, nullptr);
  EXPECT_TRUE(set->asStored());
  EXPECT_EQ(set->patterns()[0].id, 5u);
  EXPECT_EQ(set->patterns()[1].pattern, (std::vector<uint8_t>{0xFF, 0x01}));
  EXPECT_EQ(BuildSignatureMatcher(set.get(), nullptr), nullptr);
}

// Each case changes a valid set and says whether it must still load.
TEST(SignatureSetTest, Validation) {
  const auto valid = test::PlainSetFromSource(kSource);
  // These two words are read from the valid set before any change and are captured by the lambdas
  // below.
  const uint32_t patternOffset = Word(valid, kPatternAreaOffsetWord);
  const uint32_t patternLength = Word(valid, kPatternAreaLengthWord);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    bool loads;
  };
  // Each change that alters a checked word calls ResealSet so that the CRCs still agree; this way
  // the structural check, not the CRC, is the one tested. Passing false keeps the area CRC written
  // by the case.
  const Case cases[] = {
      {"unchanged", [](auto&) {}, true},
      {"empty input", [](auto& b) { b.clear(); }, false},
      {"127 bytes", [](auto& b) { b.resize(127); }, false},
      {"bad magic", [](auto& b) { Put(b, kMagicWord, 0x424C444C); test::ResealSet(b); }, false},
      {"header crc", [](auto& b) { Put(b, kHeaderCrcWord, Word(b, kHeaderCrcWord) ^ 1); }, false},
      {"pattern area crc", [](auto& b) { Put(b, kPatternAreaCrcWord, 0); test::ResealSet(b, false); }, false},
      {"rule area crc", [](auto& b) { Put(b, kRuleAreaCrcWord, 0); test::ResealSet(b, false); }, false},
      {"total length one over the input",
       [](auto& b) { Put(b, kTotalLengthWord, static_cast<uint32_t>(b.size() + 1)); test::ResealSet(b); }, false},
      {"bytes behind total length are ignored", [](auto& b) { b.insert(b.end(), {1, 2, 3}); }, true},
      {"rule area past total length",
       [](auto& b) { Put(b, kTotalLengthWord, static_cast<uint32_t>(b.size() - 1)); test::ResealSet(b); }, false},
      {"pattern area offset overflows",
       [](auto& b) { Put(b, kPatternAreaOffsetWord, 0xFFFFFFF0u); test::ResealSet(b); }, false},
      {"empty pattern area with count 0 and the empty crc",
       [](auto& b) {
         Put(b, kPatternAreaLengthWord, 0);
         Put(b, kPatternCountWord, 0);
         test::ResealSet(b);
       },
       true},
      {"empty pattern area with crc 0",
       [](auto& b) {
         Put(b, kPatternAreaLengthWord, 0);
         Put(b, kPatternCountWord, 0);
         // With an area CRC of 0 for zero bytes, the set must be refused even though the area is
         // empty.
         Put(b, kPatternAreaCrcWord, 0);
         test::ResealSet(b, false);
       },
       false},
      {"fewer records than the area holds",
       [](auto& b) { Put(b, kPatternCountWord, 3); test::ResealSet(b); }, true},
      {"more pattern records than the area holds",
       [](auto& b) { Put(b, kPatternCountWord, 5); test::ResealSet(b); }, false},
      {"huge pattern count", [](auto& b) { Put(b, kPatternCountWord, 0xFFFFFFFFu); test::ResealSet(b); }, false},
      {"huge rule count", [](auto& b) { Put(b, kRuleCountWord, 0x7FFFFFFFu); test::ResealSet(b); }, false},
      {"first pattern's length runs past its area",
       [&](auto& b) { PutU32(b, patternOffset + 12, patternLength); test::ResealSet(b); }, false},
      {"first pattern's label runs past its area",
       [&](auto& b) { PutU32(b, patternOffset + 16, 0xFFFFFFFFu); test::ResealSet(b); }, false},
      {"pattern area cut before the last record ends",
       [&](auto& b) { Put(b, kPatternAreaLengthWord, patternLength - 1); test::ResealSet(b); }, false},
      {"last rule's expression runs past its area",
       [](auto& b) { PutU32(b, b.size() - 12, 9); test::ResealSet(b); }, false},
  };
  for (const Case& c : cases) {
    // Each case changes its own copy, so no case sees the change made by another.
    std::vector<uint8_t> bytes = valid;
    c.change(bytes);
    EXPECT_EQ(ParseSignatureSet(View(bytes)) != nullptr, c.loads) << c.name;
  }
}

// Empty source still yields a valid set: no buckets are filled, no found flags exist, and a match
// returns 0.
TEST(SignatureSetTest, EmptySetIsValidAndMatchesNothing) {
  auto plain = test::PlainSetFromSource("");
  auto set = ParseSignatureSet(View(plain));
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->patternCount(), 0u);
  EXPECT_EQ(set->ruleCount(), 0u);
  EXPECT_EQ(Word(plain, kPatternAreaCrcWord), 0xFFFFFFFFu);
  auto matcher = BuildSignatureMatcher(set.get(), nullptr);
  ASSERT_NE(matcher, nullptr);
  for (int b = 0; b < 256; ++b) EXPECT_TRUE(matcher->BucketRecords(static_cast<uint8_t>(b)).empty());
  EXPECT_TRUE(matcher->found().empty());
  const uint8_t data[] = {'a', 'b', 'c'};
  EXPECT_EQ(MatchSignatures(matcher.get(), data, 3), 0);
}

TEST(SignatureSetTest, AnySingleByteChangeInCheckedBytesInvalidates) {
  const auto valid = test::PlainSetFromSource(kSource);
  // The total length equals the buffer size, so every byte below is covered by some check. Bytes
  // behind the total length would be ignored.
  ASSERT_EQ(Word(valid, kTotalLengthWord), valid.size());
  for (size_t i = 0; i < valid.size(); ++i) {
    // Only the CRC words, bytes kHeaderCrcCovers to kHeaderSize, are skipped. Flipping the low bit
    // of any other byte must make the parse fail.
    if (i >= kHeaderCrcCovers && i < kHeaderSize) continue;  // the CRC words themselves
    std::vector<uint8_t> bytes = valid;
    bytes[i] ^= 0x01;
    EXPECT_EQ(ParseSignatureSet(View(bytes)), nullptr) << "byte " << i;
  }
}

// Hostile sets: damaged records behind valid CRCs must never be read out of
// bounds (run under the sanitizers), and whatever loads must match safely.
TEST(SignatureSetTest, DamagedSetsNeverReadOutOfBounds) {
  const auto valid = test::PlainSetFromSource(kSource);
  std::mt19937 random(12345);
  const std::vector<uint8_t> data = {'b', 'e', 't', 'a', 'A', 'B', 0x0F, 0x01, 'x', 0xFF, 0x00, 'z'};
  int loaded = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> bytes = valid;
    // Each round makes one to four changes. They may overlap, and a later resize may drop an
    // earlier change.
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int k = 0; k < changes; ++k) {
      const size_t at = random() % bytes.size();
      switch (random() % 3) {
        case 0: bytes[at] = static_cast<uint8_t>(random()); break;
        // Small values from 0 to 63 written as 32-bit words look like plausible counts, lengths
        // and offsets, which pass the early checks more often than random words do.
        case 1: if (at + 4 <= bytes.size()) PutU32(bytes, at, static_cast<uint32_t>(random() % 64)); break;
        // The new size is kHeaderSize plus up to size - kHeaderSize + 7, so the set shrinks or
        // grows by up to 7 zero bytes but always keeps a whole header.
        default: bytes.resize(kHeaderSize + random() % (bytes.size() - kHeaderSize + 8)); break;
      }
    }
    // The CRCs are resealed after the damage, so only the structural checks stand between the
    // damage and the parser.
    test::ResealSet(bytes);
    auto set = ParseSignatureSet(View(bytes));
    if (!set) continue;
    ++loaded;
    auto matcher = BuildSignatureMatcher(set.get(), nullptr);
    ASSERT_NE(matcher, nullptr);
    // A damaged set that loads still matches as the plain reference does,
    // and no more rules hold than it has.
    const int held = MatchSignatures(matcher.get(), data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_GE(held, 0);
    // The result counts rules that hold, so it lies between 0 and the rule count.
    EXPECT_LE(held, static_cast<int>(set->ruleCount()));
    EXPECT_EQ(std::vector<uint32_t>(matcher->found().begin(), matcher->found().end()), test::ReferenceFound(*set, data))
        << "round " << round;
  }
  // If fewer than 101 of the 3000 rounds load, the matching checks above would rarely run.
  EXPECT_GT(loaded, 100);  // the damage must not all be caught by the first checks
}

}  // namespace
}  // namespace tk
