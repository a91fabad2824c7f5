// Matcher buckets, the byte pass, the progress callback and the rule pass.
#include "signatures/signature_matcher.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <utility>

#include "scan/scan_report.h"
#include "tests/support/quiet_owner.h"
#include "tests/support/signature_sets.h"

namespace tk {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::set<int> NonEmptyBuckets(const SignatureMatcher& m) {
  std::set<int> buckets;
  for (int b = 0; b < 256; ++b) {
    if (!m.BucketRecords(static_cast<uint8_t>(b)).empty()) buckets.insert(b);
  }
  return buckets;
}

TEST(SignatureMatcherTest, BucketEntries) {
  struct Case {
    const char* pattern;  // the part of a pattern statement after "="
    std::set<int> buckets;
  };
  const Case cases[] = {
      {R"(text "abc" nocase)", {0x61, 0x41}},
      {R"(text "ABC" nocase)", {0x41, 0x61}},
      {R"(text "abc")", {0x61}},
      {R"(hex "61 62" flags 0x7)", {0x61}},        // binary whatever its other bits say
      {R"(text "1abc" nocase)", {0x31}},           // no case to swap
      {R"(text "\xB0\xA1" utf16)", {0xB0, 0x4A}},  // U+554A starts with 0x4A
      {R"(text "\xB0\xA1" nocase utf16)", {0xB0, 0x4A}},  // no case to swap either
      {R"(text "\xA0\xA1" utf16)", {0xA0}},        // 0xA0 is not above 0xA0
      {R"(text "\xB0" utf16)", {0xB0}},            // one byte: no UTF-16 entry
      {R"(text "" utf16)", {}},                    // no bytes: no entry at all
  };
  for (const Case& c : cases) {
    auto m = test::MatcherFromSource(std::string("pattern 1 = ") + c.pattern);
    ASSERT_NE(m.matcher, nullptr);
    EXPECT_EQ(NonEmptyBuckets(*m.matcher), c.buckets) << c.pattern;
  }
}

TEST(SignatureMatcherTest, BucketOrderFollowsSortedRecords) {
  auto m = test::MatcherFromSource(R"(
pattern 9 = text "a9"
pattern 3 = text "a3" nocase
pattern 5 = hex "61 35"
)");
  auto records = m.matcher->BucketRecords('a');
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]->id, 3u);
  EXPECT_EQ(records[1]->id, 5u);
  EXPECT_EQ(records[2]->id, 9u);
  EXPECT_EQ(m.matcher->BucketRecords('A').size(), 1u);
}

TEST(SignatureMatcherTest, NothingToBuildOn) {
  EXPECT_EQ(BuildSignatureMatcher(nullptr, nullptr), nullptr);
}

// One counted rule over pattern 1; the result says whether pattern 1 was found.
TEST(SignatureMatcherTest, BytePass) {
  struct Case {
    const char* name;
    const char* pattern;
    Bytes data;
    int expected;
  };
  const Case cases[] = {
      {"ends at the last byte", R"(text "abc")", B("xxabc"), 0},
      {"one byte after it", R"(text "abc")", B("xxabc!"), 1},
      {"binary starting with 00", R"(hex "00 41")", Bytes{0x00, 0x41, 0x42, 0x43}, 0},
      {"binary", R"(hex "4D 5A 90")", Bytes{0x10, 0x4D, 0x5A, 0x90, 0x00}, 1},
      {"binary differs", R"(hex "4D 5A 90")", Bytes{0x10, 0x4D, 0x5A, 0x91, 0x00}, 0},
      {"mask 0F takes 0x1A", R"(hex "4D 0A/0F")", Bytes{0x4D, 0x1A, 0x00}, 1},
      {"mask 0F takes 0xFA", R"(hex "4D 0A/0F")", Bytes{0x4D, 0xFA, 0x00}, 1},
      {"mask 0F refuses 0x1B", R"(hex "4D 0A/0F")", Bytes{0x4D, 0x1B, 0x00}, 0},
      {"wildcard nibbles", R"(hex "4D ?? 5? ?6 01")", Bytes{0x4D, 0xEE, 0x5F, 0xA6, 0x01, 0x00}, 1},
      {"first byte is exact even when masked", R"(hex "0A/0F 4D")", Bytes{0x1A, 0x4D, 0x00}, 0},
      {"nocase ABC", R"(text "abc" nocase)", B("ABC "), 1},
      {"nocase aBc", R"(text "abc" nocase)", B("aBc "), 1},
      {"nocase abc", R"(text "abc" nocase)", B("abc "), 1},
      {"case-sensitive refuses ABC", R"(text "abc")", B("ABC "), 0},
      {"case-sensitive refuses aBc", R"(text "abc")", B("aBc "), 0},
      {"case-sensitive abc", R"(text "abc")", B("abc "), 1},
      {"nocase folds letters only", R"(text "a[" nocase)", B("A{ "), 0},
      {"text compare ends at a zero in both", R"(text "ab\x00cd")", Bytes{'a', 'b', 0, 'x', 'y', 'z'}, 1},
      {"binary compare does not end at zero", R"(hex "61 62 00 63 64")", Bytes{'a', 'b', 0, 'x', 'y', 'z'}, 0},
      {"UTF-16 of a double-byte text", R"(text "\xB0\xA1" utf16)", Bytes{0x20, 0x4A, 0x55, 0x00}, 1},
      {"UTF-16 form needs bit 2", R"(text "\xB0\xA1")", Bytes{0x20, 0x4A, 0x55, 0x00}, 0},
      {"UTF-16 of ASCII, folded", R"(text "abc" nocase utf16)", Bytes{'A', 0, 'b', 0, 'C', 0, 0}, 1},
      {"UTF-16 of ASCII, exact", R"(text "abc" utf16)", Bytes{'A', 0, 'b', 0, 'C', 0, 0}, 0},
      {"UTF-16 form may end at the last byte", R"(text "abc" utf16)", Bytes{'a', 0, 'b', 0, 'c', 0}, 1},
      {"UTF-16 form past the end", R"(text "abc" utf16)", Bytes{'x', 'a', 0, 'b', 0, 'c'}, 0},
      {"mixed text in UTF-16", R"(text "x\xB0\xA1" utf16)", Bytes{'x', 0, 0x4A, 0x55, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    auto m = test::MatcherFromSource(std::string("pattern 1 = ") + c.pattern + "\nrule 1 counted = $1\n");
    ASSERT_NE(m.matcher, nullptr) << c.name;
    EXPECT_EQ(m.Match(c.data), c.expected) << c.name;
  }
}

// The pattern at every offset of a buffer: found exactly when at least one
// byte follows it, whatever lies before.
TEST(SignatureMatcherTest, PatternAtEveryOffset) {
  auto m = test::MatcherFromSource(R"(
pattern 1 = hex "E8 ?? ?? 00 00"
pattern 2 = text "kernel32" nocase utf16
rule 1 counted = $1
rule 2 counted = $2
)");
  const Bytes call = {0xE8, 0x12, 0x34, 0x00, 0x00};
  Bytes wide;
  for (char c : std::string("KERNEL32")) wide.insert(wide.end(), {static_cast<uint8_t>(c), 0});
  for (const Bytes& needle : {call, wide}) {
    for (size_t size = needle.size(); size <= needle.size() + 9; ++size) {
      for (size_t at = 0; at + needle.size() <= size; ++at) {
        Bytes data(size, 0xCC);
        std::copy(needle.begin(), needle.end(), data.begin() + static_cast<ptrdiff_t>(at));
        // The byte rule counts the pattern's bytes; the UTF-16 form may end the buffer.
        const size_t needs = needle == call ? needle.size() + 1 : needle.size();
        EXPECT_EQ(m.Match(data), at + needs <= size ? 1 : 0) << "size " << size << " at " << at;
      }
    }
  }
}

TEST(SignatureMatcherTest, AgreesWithPlainReference) {
  std::mt19937 random(777);
  const char alphabet[] = {'a', 'b', 'A', 'B', 0x00, 0x01, static_cast<char>(0xFF)};
  auto pick = [&] { return static_cast<uint8_t>(alphabet[random() % sizeof alphabet]); };
  for (int round = 0; round < 200; ++round) {
    std::string source;
    for (int p = 0; p < 6; ++p) {
      const int length = 1 + static_cast<int>(random() % 6);
      std::string hex;
      for (int j = 0; j < length; ++j) {
        char byte[8];
        // Half the rounds start every pattern with one byte value, which
        // takes the single-byte search when there is no callback.
        const unsigned first = round % 2 ? 'a' : 'a' + random() % 2;
        std::snprintf(byte, sizeof byte, "%02X ", static_cast<unsigned>(j == 0 ? first : pick()));
        hex += byte;
      }
      switch (random() % 4) {
        case 0: source += "pattern " + std::to_string(p % 4) + " = hex \"" + hex + "\"\n"; break;
        case 1: {
          std::string mask;
          for (int j = 0; j < length; ++j) mask += (random() % 2) ? "FF " : "DF ";
          source += "pattern " + std::to_string(p % 4) + " = hex \"" + hex + "\" mask \"" + mask + "\"\n";
          break;
        }
        default: {
          std::string text;
          for (size_t j = 0; j + 2 < hex.size(); j += 3) text += "\\x" + hex.substr(j, 2);
          source += "pattern " + std::to_string(p % 4) + " = text \"" + text + "\"" +
                    ((random() % 2) ? " nocase" : "") + "\n";
        }
      }
    }
    auto m = test::MatcherFromSource(source);
    ASSERT_NE(m.matcher, nullptr) << source;
    Bytes data(1 + random() % 40);
    for (uint8_t& b : data) b = pick();
    auto expected = test::ReferenceFound(*m.set, data);
    ASSERT_EQ(m.Match(data), 0);
    EXPECT_EQ(std::vector<uint32_t>(m.matcher->found().begin(), m.matcher->found().end()), expected) << source;
    // With a callback every position is visited one by one: the same result.
    auto goOn = [](int32_t, intptr_t) { return 1; };
    ASSERT_EQ(MatchSignatures(m.matcher.get(), data.data(), static_cast<uint32_t>(data.size()), goOn), 0);
    EXPECT_EQ(std::vector<uint32_t>(m.matcher->found().begin(), m.matcher->found().end()), expected) << source;
  }
}

TEST(SignatureMatcherTest, SharedIdentifierHasOneFoundFlag) {
  auto m = test::MatcherFromSource(R"(
pattern 4 = text "first"
pattern 4 = text "second"
rule 1 counted = $4
)");
  for (const char* data : {"..first..", "..second.."}) EXPECT_EQ(m.Match(std::string_view(data)), 1) << data;
  EXPECT_EQ(m.Match(std::string_view("..neither..")), 0);
}

TEST(SignatureMatcherTest, BadArgumentsAndNoSet) {
  auto m = test::MatcherFromSource("rule 1 counted = 1\n");
  const uint8_t data[] = {1, 2, 3};
  int calls = 0;
  auto count = [&](int32_t, intptr_t) {
    ++calls;
    return 1;
  };
  EXPECT_EQ(MatchSignatures(nullptr, data, 3, count), kMatchBadArguments);
  EXPECT_EQ(MatchSignatures(m.matcher.get(), nullptr, 3, count), kMatchBadArguments);
  EXPECT_EQ(MatchSignatures(m.matcher.get(), data, 0, count), kMatchBadArguments);
  EXPECT_EQ(calls, 0);
  SignatureMatcher empty;
  EXPECT_EQ(MatchSignatures(&empty, data, 3), kMatchNoSet);
  // A counted rule that is the constant 1 holds in every match.
  EXPECT_EQ(MatchSignatures(m.matcher.get(), data, 3), 1);
}

TEST(SignatureMatcherTest, ProgressCallbackCodesAndCancellation) {
  auto m = test::MatcherFromSource(R"(
pattern 1 = text "ab"
rule 2 counted = $1
rule 5 = 1
)");
  const uint8_t data[] = {'a', 'b', 0, 'c'};
  std::vector<std::pair<int32_t, intptr_t>> calls;
  size_t stopAt = SIZE_MAX;
  auto record = [&](int32_t code, intptr_t value) {
    calls.emplace_back(code, value);
    return calls.size() == stopAt ? 0 : 1;
  };
  const auto rules = m.set->rules();
  const std::vector<std::pair<int32_t, intptr_t>> expected = {
      {1, 0}, {1, 1}, {1, 2}, {1, 3}, {2, 0},
      {3, reinterpret_cast<intptr_t>(&rules[0])}, {3, reinterpret_cast<intptr_t>(&rules[1])}, {4, 0}};
  EXPECT_EQ(MatchSignatures(m.matcher.get(), data, 4, record), 1);
  EXPECT_EQ(calls, expected);

  for (size_t stop = 1; stop <= expected.size(); ++stop) {
    calls.clear();
    stopAt = stop;
    EXPECT_EQ(MatchSignatures(m.matcher.get(), data, 4, record), kMatchCancelled) << "stop at call " << stop;
    EXPECT_EQ(calls.size(), stop);
  }
  // Cancelled at the first call: nothing compared. At the last: all the work done.
  stopAt = 1;
  calls.clear();
  MatchSignatures(m.matcher.get(), data, 4, record);
  EXPECT_EQ(m.matcher->found()[0], 0u);
  stopAt = expected.size();
  calls.clear();
  MatchSignatures(m.matcher.get(), data, 4, record);
  EXPECT_EQ(m.matcher->found()[0], 1u);
  EXPECT_EQ(m.matcher->evaluated()[0], 1u);
}

// The report channel as the matcher's callback, in both its forms: its
// answer to each state of the flags is tested with the channel; here, that a
// stop ends the match where it is asked for.
template <typename MakeProgress>
void CheckReportChannelAsCallback(MakeProgress makeProgress) {
  auto m = test::MatcherFromSource("pattern 1 = text \"ab\"\nrule 1 counted = $1\n");
  const uint8_t data[] = {'x', 'a', 'b', '!'};
  test::QuietOwner owner;
  ScanReporter reporter;
  // No target yet: the channel says stop at once.
  EXPECT_EQ(MatchSignatures(m.matcher.get(), data, 4, makeProgress(reporter)), kMatchCancelled);
  reporter.SetTarget(&owner);
  auto report = makeProgress(reporter);
  EXPECT_EQ(MatchSignatures(m.matcher.get(), data, 4, report), 1);
  // A stop requested while the match runs ends it before the next byte.
  auto stopAtTwo = [&](int32_t code, intptr_t value) {
    if (code == 1 && value == 2) owner.context.stopRequested = true;
    return report(code, value);
  };
  EXPECT_EQ(MatchSignatures(m.matcher.get(), data, 4, stopAtTwo), kMatchCancelled);
  EXPECT_EQ(m.matcher->found()[0], 1u);  // position 1 was examined
}

TEST(SignatureMatcherTest, ScanReportAsCallback) {
  CheckReportChannelAsCallback([](ScanReporter& r) { return r.AsCallback(); });
  CheckReportChannelAsCallback([](ScanReporter& r) { return r.AsMatchProgress(); });
}

TEST(SignatureMatcherTest, RuleReferencedEarlierIsNotCounted) {
  auto m = test::MatcherFromSource(R"(
pattern 7 = text "seven"
pattern 8 = text "eight"
rule 1 counted = and(@2, $7)
rule 2 counted = $8
)");
  // Only rule 2's pattern: rule 1 is 0, rule 2 was evaluated inside it.
  EXPECT_EQ(m.Match(std::string_view("eight!")), 0);
  EXPECT_EQ(m.matcher->evaluated()[1], 1u);
  EXPECT_EQ(m.matcher->value()[1], 1.0);
  // Both: rule 1 holds; rule 2 holds too but is not counted again.
  EXPECT_EQ(m.Match(std::string_view("seven eight!")), 1);
  // State from one match never carries into the next.
  EXPECT_EQ(m.Match(std::string_view("nothing")), 0);
}

TEST(SignatureMatcherTest, CountsOnlyCountedRulesThatHold) {
  auto m = test::MatcherFromSource(R"(
rule 1 counted = 0.0001
rule 2 counted = -5
rule 3 counted = 0.00011
rule 4 = 1
rule 5 counted = 2
)");
  EXPECT_EQ(m.Match(std::string_view("x")), 2);
}

}  // namespace
}  // namespace tk
