// The head filter, and the vectorised byte pass against the plain one on the
// same inputs: every path this processor runs must give the same results.
#include "signatures/head_filter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scan/scan_report.h"
#include "signatures/signature_matcher.h"
#include "tests/support/quiet_owner.h"
#include "tests/support/signature_sets.h"

namespace tk {
namespace {

using Bytes = std::vector<uint8_t>;

// Collects the vector paths this processor can run, SSSE3 before AVX2. The plain path is left out
// because every comparison is made against it. An empty result makes the comparison tests skip.
std::vector<BytePassPath> VectorPathsHere() {
  std::vector<BytePassPath> paths;
  for (BytePassPath path : {BytePassPath::kSsse3, BytePassPath::kAvx2}) {
    if (CanRunBytePassPath(path)) paths.push_back(path);
  }
  return paths;
}

// This gives the label used in failure messages. The switch has no default, so the trailing "?"
// covers any value outside the three enumerators.
const char* NameOf(BytePassPath path) {
  switch (path) {
    case BytePassPath::kPlain: return "plain";
    case BytePassPath::kSsse3: return "SSSE3";
    case BytePassPath::kAvx2: return "AVX2";
  }
  return "?";
}

// This is the reference check for one head at p. Each of the kHeadBytes bytes must agree with the
// head's value on the bits its mask sets, so a mask byte of 0x00 accepts any byte. It reads
// kHeadBytes bytes from p.
bool HeadMatchesAt(const MatchHead& head, const uint8_t* p) {
  for (uint32_t k = 0; k < kHeadBytes; ++k) {
    if ((p[k] & head.mask[k]) != (head.value[k] & head.mask[k])) return false;
  }
  return true;
}

// The plain path needs no processor support. Both it and whatever FastestBytePassPath picks must
// be runnable, and a default filter switched to plain reports itself as not vectorised.
TEST(HeadFilterTest, PlainPathRunsEverywhere) {
  EXPECT_TRUE(CanRunBytePassPath(BytePassPath::kPlain));
  EXPECT_TRUE(CanRunBytePassPath(FastestBytePassPath()));
  HeadFilter filter;
  EXPECT_TRUE(filter.Select(BytePassPath::kPlain));
  EXPECT_FALSE(filter.vectorised());
}

// Up to eight heads get a group each and are judged exactly; more share
// groups and may let other positions through, but never drop a match.
TEST(HeadFilterTest, PassesEveryPositionWhereAHeadMatches) {
  const auto paths = VectorPathsHere();
  if (paths.empty()) GTEST_SKIP() << "this processor runs only the plain path";
  // The seed is fixed, so a failure repeats with the same heads and data.
  std::mt19937 random(18);
  const uint8_t alphabet[] = {0x00, 0x20, 0x41, 0x61, 0x8B, 0xE8, 0xFF, 0x4D};
  const uint8_t masks[] = {0xFF, 0xFF, 0xFF, 0x00, 0xDF, 0x0F, 0xF0};
  for (int round = 0; round < 120; ++round) {
    // Odd rounds use 1 to 8 heads, where the filter must be exact. Even rounds use 1 to 40, which
    // forces shared groups, where only a missed match counts as a failure.
    const size_t headCount = 1 + random() % (round % 2 ? 8 : 40);
    std::vector<MatchHead> heads(headCount);
    for (MatchHead& head : heads) {
      for (uint32_t k = 0; k < kHeadBytes; ++k) {
        // The first byte is always fully masked. Later bytes take a mask from the table: full,
        // none, bit 0x20 cleared, or either nibble.
        head.mask[k] = k == 0 ? 0xFF : masks[random() % std::size(masks)];
        // Values are stored already masked, so value & mask equals value and the OR in the
        // planting loop cannot set bits the mask fixes.
        head.value[k] = static_cast<uint8_t>(alphabet[random() % std::size(alphabet)] & head.mask[k]);
      }
    }
    // The buffer is kBlockReach bytes plus 0 to 3 extra 64-byte stretches. Candidates reads
    // kBlockReach bytes from each block start.
    Bytes data(HeadFilter::kBlockReach + 64 * (random() % 4));
    for (uint8_t& b : data) b = alphabet[random() % std::size(alphabet)];
    // Heads planted at block edges and at random, with random bits where
    // their masks leave them free.
    for (int plant = 0; plant < 6; ++plant) {
      const MatchHead& head = heads[random() % heads.size()];
      // Offsets sit on either side of 16- and 32-byte boundaries, plus the last start at which a
      // whole head fits, and one random start below it.
      const size_t edges[] = {0, 15, 16, 31, 32, 63, data.size() - kHeadBytes, random() % (data.size() - kHeadBytes)};
      const size_t at = edges[random() % std::size(edges)];
      for (uint32_t k = 0; k < kHeadBytes; ++k) {
        // Fixed bits come from the value and free bits are random, so the planted bytes satisfy
        // HeadMatchesAt for that head. Later plants may overwrite earlier ones.
        data[at + k] = static_cast<uint8_t>(head.value[k] | (random() & ~head.mask[k]));
      }
    }
    // One filter built from the heads serves every path, and Select switches which byte pass
    // Candidates uses.
    HeadFilter filter(heads);
    for (BytePassPath path : paths) {
      ASSERT_TRUE(filter.Select(path));
      // Blocks start every kBlock bytes and are taken only while kBlockReach bytes remain from the
      // start. Positions past the last whole block are never checked.
      for (size_t block = 0; block + HeadFilter::kBlockReach <= data.size(); block += HeadFilter::kBlock) {
        // Bit j of the result marks position block + j as a candidate.
        const uint64_t candidates = filter.Candidates(data.data() + block);
        for (uint32_t j = 0; j < HeadFilter::kBlock; ++j) {
          bool matches = false;
          // This is the brute-force reference: a position matches when any head matches there.
          for (const MatchHead& head : heads) matches = matches || HeadMatchesAt(head, data.data() + block + j);
          const bool passed = ((candidates >> j) & 1) != 0;
          if (matches) {
            EXPECT_TRUE(passed) << NameOf(path) << " round " << round << " position " << block + j;
          } else if (heads.size() <= 8) {
            EXPECT_FALSE(passed) << NameOf(path) << " round " << round << " position " << block + j;
          }
        }
      }
    }
  }
}

// With no heads, a block of 0x41 bytes must yield an empty candidate mask on every vector path.
// The explicit vector in the braces picks the constructor that takes heads.
TEST(HeadFilterTest, NoHeadsPassNothing) {
  HeadFilter filter{std::vector<MatchHead>{}};
  const Bytes data(HeadFilter::kBlockReach, 0x41);
  for (BytePassPath path : VectorPathsHere()) {
    ASSERT_TRUE(filter.Select(path));
    EXPECT_EQ(filter.Candidates(data.data()), 0u) << NameOf(path);
  }
}

// What one match leaves: its result, the found flags and, with a callback,
// every call in order.
struct MatchOutcome {
  // The value MatchSignatures returned.
  int result = 0;
  // The matcher's found flags, copied right after this match because both runs in
  // ExpectSameAsPlain use one matcher.
  std::vector<uint32_t> found;
  // Each (code, value) pair the callback received, in order. It stays empty in mode 0.
  std::vector<std::pair<int32_t, intptr_t>> calls;
  // Defaulted equality compares all three members, so one comparison checks result, flags and
  // calls together.
  bool operator==(const MatchOutcome&) const = default;
};

// Without a callback; with one that records every call; with one that stops
// the match at call `stopAt` (from 1).
MatchOutcome Run(SignatureMatcher& matcher, const Bytes& data, int mode, size_t stopAt = 0) {
  MatchOutcome outcome;
  const auto length = static_cast<uint32_t>(data.size());
  // Mode 0 uses the overload without a callback. Modes 1 and 2 share the recording callback and
  // differ only in stopAt.
  if (mode == 0) {
    outcome.result = MatchSignatures(&matcher, data.data(), length);
  } else {
    auto record = [&](int32_t code, intptr_t value) {
      outcome.calls.emplace_back(code, value);
      // The callback answers 0 on the stopAt-th call and 1 otherwise. The size is at least 1 after
      // emplace_back, so stopAt 0 never stops. With stopAt 3, three calls are recorded and the
      // third is answered with 0.
      return outcome.calls.size() == stopAt ? 0 : 1;
    };
    outcome.result = MatchSignatures(&matcher, data.data(), length, record);
  }
  outcome.found.assign(matcher.found().begin(), matcher.found().end());
  return outcome;
}

// Every way the plain path and `path` are asked to match `data` gives the same.
void ExpectSameAsPlain(SignatureMatcher& matcher, BytePassPath path, const Bytes& data, std::mt19937& random,
                       const std::string& what, int modes = 3) {
  // modes defaults to 3, covering every Run mode. Passing 1 checks only the callback-free mode.
  for (int mode = 0; mode < modes; ++mode) {
    // The stop point is drawn once per mode and shared by both runs, so plain and the vector path
    // are cut at the same call. It ranges from 1 to data.size() + 1; for 9 bytes that is 1 to 10.
    const size_t stopAt = mode == 2 ? 1 + random() % (data.size() + 1) : 0;
    // The plain path is selected again before every mode, so each reference run really is plain,
    // even after the previous vector run.
    ASSERT_TRUE(UseBytePassPath(matcher, BytePassPath::kPlain));
    const MatchOutcome plain = Run(matcher, data, mode, stopAt);
    ASSERT_TRUE(UseBytePassPath(matcher, path));
    const MatchOutcome fast = Run(matcher, data, mode, stopAt);
    EXPECT_EQ(fast.result, plain.result) << NameOf(path) << " mode " << mode << " " << what;
    EXPECT_EQ(fast.found, plain.found) << NameOf(path) << " mode " << mode << " " << what;
    EXPECT_TRUE(fast.calls == plain.calls) << NameOf(path) << " mode " << mode << " stop at " << stopAt << " " << what;
  }
}

// A pattern of a random kind: its source statement and the bytes of one
// occurrence (for texts, in a random case where case does not count, and as
// UTF-16 when the pattern has that form too).
struct RandomPattern {
  // The full statement, "pattern <id> = ...", ready to be joined into a set's source.
  std::string source;
  // One or two byte sequences that the test plants as matches of this pattern.
  std::vector<Bytes> occurrences;
};

RandomPattern MakeRandomPattern(uint32_t id, std::mt19937& random) {
  const uint8_t alphabet[] = {'a', 'b', 'Z', 'x', '1', 0x00, 0x01, 0xFF, 0x8B, 0xE8};
  // The pattern is 1 to 12 bytes from a small alphabet of letters, a digit, zero and high bytes.
  const size_t length = 1 + random() % 12;
  Bytes bytes(length);
  for (uint8_t& b : bytes) b = alphabet[random() % std::size(alphabet)];
  if (bytes[0] == 0 && random() % 4 != 0) bytes[0] = 'q';  // seldom a first zero: it never matches
  // Eight bytes hold the longest piece written, "\xHH" with its terminator.
  char hex[8];
  RandomPattern p;
  const std::string head = "pattern " + std::to_string(id) + " = ";
  auto hexOf = [&](const Bytes& b, bool wildcards, Bytes* maskOut) {
    std::string text;
    for (size_t j = 0; j < b.size(); ++j) {
      const auto roll = static_cast<uint32_t>(wildcards && j > 0 ? random() % 6 : 5);
      if (roll == 0) {
        text += "?? ";
        (*maskOut)[j] = 0x00;
      } else if (roll == 1) {
        std::snprintf(hex, sizeof hex, "%X? ", b[j] >> 4);
        text += hex;
        (*maskOut)[j] = 0xF0;
      } else if (roll == 2) {
        std::snprintf(hex, sizeof hex, "?%X ", b[j] & 0x0F);
        text += hex;
        (*maskOut)[j] = 0x0F;
      } else {
        std::snprintf(hex, sizeof hex, "%02X ", b[j]);
        text += hex;
      }
    }
    return text;
  };
  // Every byte is escaped as \xHH, so zero and high bytes can appear inside a quoted text.
  auto textOf = [&](const Bytes& b) {
    std::string text;
    for (uint8_t c : b) {
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      text += hex;
    }
    return text;
  };
  // The occurrence keeps the pattern's bits wherever the mask is set and randomises the rest.
  auto occurrenceWith = [&](const Bytes& mask) {
    Bytes o = bytes;
    for (size_t j = 0; j < o.size(); ++j) o[j] = static_cast<uint8_t>((o[j] & mask[j]) | (random() & ~mask[j]));
    return o;
  };
  // Bit 0x20 is flipped at random on ASCII letters only. The argument is taken by value, so the
  // pattern's own bytes stay as they are.
  auto randomCase = [&](Bytes o) {
    for (uint8_t& c : o) {
      if (((c | 0x20) >= 'a' && (c | 0x20) <= 'z') && random() % 2) c ^= 0x20;
    }
    return o;
  };
  // A zero byte follows each byte, which is the little-endian UTF-16 form of ASCII text.
  auto asUtf16 = [](const Bytes& o) {
    Bytes wide;
    for (uint8_t c : o) wide.insert(wide.end(), {c, 0});
    return wide;
  };
  // There are seven kinds, and the default takes value 6.
  switch (random() % 7) {
    case 0:  // exact bytes
      p.source = head + "hex \"" + hexOf(bytes, false, nullptr) + "\"";
      p.occurrences.push_back(bytes);
      break;
    case 1: {  // wildcards and nibble wildcards
      Bytes mask(length, 0xFF);
      p.source = head + "hex \"" + hexOf(bytes, true, &mask) + "\"";
      p.occurrences.push_back(occurrenceWith(mask));
      break;
    }
    case 2: {  // an explicit mask
      Bytes mask(length);
      // Mask bytes are 0xFF or 0xDF; 0xDF ignores bit 0x20. The next line clears the pattern's
      // bits outside the mask.
      for (uint8_t& m : mask) m = random() % 2 ? 0xFF : 0xDF;
      for (size_t j = 0; j < length; ++j) bytes[j] &= mask[j];
      Bytes ignored(length);
      // Both hexOf calls pass wildcards false, so ignored is never written.
      p.source = head + "hex \"" + hexOf(bytes, false, &ignored) + "\" mask \"" + hexOf(mask, false, &ignored) + "\"";
      p.occurrences.push_back(occurrenceWith(mask));
      break;
    }
    case 3:  // case-sensitive text
      p.source = head + "text \"" + textOf(bytes) + "\"";
      p.occurrences.push_back(bytes);
      break;
    case 4:  // folded text
      p.source = head + "text \"" + textOf(bytes) + "\" nocase";
      p.occurrences.push_back(randomCase(bytes));
      break;
    case 5: {  // text that also matches as UTF-16, folded or not
      const bool nocase = random() % 2;
      for (uint8_t& c : bytes) c = c >= 0x80 ? 'k' : c;  // ASCII only: one unit per byte
      p.source = head + "text \"" + textOf(bytes) + "\"" + (nocase ? " nocase" : "") + " utf16";
      // randomCase is called separately for each form, so the narrow and wide occurrences may
      // differ in case.
      p.occurrences.push_back(nocase ? randomCase(bytes) : bytes);
      p.occurrences.push_back(asUtf16(nocase ? randomCase(bytes) : bytes));
      break;
    }
    default: {  // a double-byte character of code page 936 first (U+554A), as UTF-16
      Bytes text = {0xB0, 0xA1};
      // At most four random bytes follow the double-byte character.
      text.insert(text.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(std::min<size_t>(length, 4)));
      // Other high bytes become 'k', so the tail is ASCII and widens to one unit per byte.
      for (uint8_t& c : text) c = (c >= 0x80 && c != 0xB0 && c != 0xA1) ? 'k' : c;
      p.source = head + "text \"" + textOf(text) + "\" utf16";
      // U+554A in little-endian UTF-16, followed by the widened tail.
      Bytes wide = {0x4A, 0x55};
      const Bytes tail = asUtf16(Bytes(text.begin() + 2, text.end()));
      wide.insert(wide.end(), tail.begin(), tail.end());
      p.occurrences.push_back(text);
      p.occurrences.push_back(wide);
    }
  }
  return p;
}

TEST(BytePassPathsTest, AgreeWithPlainOnRandomSetsAndBuffers) {
  const auto paths = VectorPathsHere();
  if (paths.empty()) GTEST_SKIP() << "this processor runs only the plain path";
  std::mt19937 random(1802);
  // Zero is listed twice, doubling its weight among the filler bytes.
  const uint8_t alphabet[] = {'a', 'B', 'x', 0x00, 0x00, 0x01, 0xFF, 0x8B, 0xE8, 0x4A, 0x55};
  for (int round = 0; round < 60; ++round) {
    std::vector<RandomPattern> patterns;
    std::string source;
    std::set<uint32_t> ids;
    // Each round builds a set of 1 to 24 patterns.
    const auto count = static_cast<uint32_t>(1 + random() % 24);
    for (uint32_t n = 1; n <= count; ++n) {
      // Some identifiers repeat: records that share one found flag.
      const uint32_t id = random() % 5 == 0 ? 1u : n;
      // The set keeps each identifier once, so exactly one rule is written per distinct
      // identifier.
      ids.insert(id);
      patterns.push_back(MakeRandomPattern(id, random));
      source += patterns.back().source + "\n";
    }
    // Each rule is counted and refers to the pattern of the same number.
    for (uint32_t id : ids) source += "rule " + std::to_string(id) + " counted = $" + std::to_string(id) + "\n";
    auto m = test::MatcherFromSource(source);
    ASSERT_NE(m.matcher, nullptr) << source;
    // The sizes mix tiny buffers, shorter than most patterns, with sizes just around 64 and 128.
    for (size_t size : std::initializer_list<size_t>{1, 2, 9, 66, 67, 70, 131, 200, 777}) {
      Bytes data(size);
      for (uint8_t& b : data) b = alphabet[random() % std::size(alphabet)];
      // Occurrences at the very start and end and across 16-, 32- and
      // 64-byte block edges.
      for (int plant = 0; plant < 4; ++plant) {
        const RandomPattern& p = patterns[random() % patterns.size()];
        const Bytes& o = p.occurrences[random() % p.occurrences.size()];
        // An occurrence longer than the buffer is skipped, so small buffers may get no plant.
        if (o.size() > size) continue;
        const size_t last = size - o.size();
        // The last - 1 entry is guarded against wrapping below zero. Entries past last are clamped
        // on the next line; with 9 bytes and a 4-byte occurrence, 15, 30, 62 and the rest all
        // become 5.
        const size_t wanted[] = {0, last, last == 0 ? 0 : last - 1, 15, 30, 62, 63, 64, 127, random() % (last + 1)};
        const size_t at = std::min(wanted[random() % std::size(wanted)], last);
        std::copy(o.begin(), o.end(), data.begin() + static_cast<ptrdiff_t>(at));
      }
      for (BytePassPath path : paths) {
        // One random engine runs through the whole test, so the stop points drawn depend on
        // everything drawn before them.
        ExpectSameAsPlain(*m.matcher, path, data, random, "round " + std::to_string(round) + " size " + std::to_string(size));
      }
    }
  }
}

// Reads a whole file under TK_SHARED_FIXTURES in binary. It returns nullopt only when the file
// cannot be opened, and an empty file gives empty bytes.
std::optional<Bytes> ReadFixture(const char* relative) {
  std::ifstream in(std::string(TK_SHARED_FIXTURES) + relative, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Patterns of the kinds analysts write, several of which occur in ordinary
// programs.
constexpr const char* kAnalystSource = R"(
pattern 1 = hex "4D 5A 90 00"
pattern 2 = hex "E8 ?? ?? ?? ?? 83 C4 ?? 85 C0"
pattern 3 = hex "55 89 E5"
pattern 4 = hex "FF 25 ?? ?? ?? ?? 90 90"
pattern 5 = hex "C7 44 24 ?? 00 00 00 00"
pattern 6 = text "This program cannot be run in DOS mode"
pattern 7 = text "kernel32.dll" nocase
pattern 8 = text "GetProcAddress"
pattern 9 = text "msvcrt" nocase utf16
pattern 10 = text "ExitProcess" utf16
pattern 11 = hex "8B 45 ?? 8B ?? 08"
pattern 12 = text "libgcc" nocase
rule 1 counted = $1
rule 2 counted = $2
rule 3 counted = $3
rule 4 counted = $4
rule 5 counted = $5
rule 6 counted = $6
rule 7 counted = $7
rule 8 counted = $8
rule 9 counted = $9
rule 10 counted = $10
rule 11 counted = $11
rule 12 counted = $12
)";

TEST(BytePassPathsTest, AgreeWithPlainOnRealPrograms) {
  const auto paths = VectorPathsHere();
  if (paths.empty()) GTEST_SKIP() << "this processor runs only the plain path";
  const auto program = ReadFixture("/packed/upx-filters/original.exe");
  const auto dump = ReadFixture("/packed/fsg133-unpackme.dump");
  if (!program || !dump) {
    GTEST_SKIP() << "shared fixtures upx-filters/original.exe and fsg133-unpackme.dump not found under "
                 << TK_SHARED_FIXTURES;
  }
  auto analyst = test::MatcherFromSource(kAnalystSource);
  ASSERT_NE(analyst.matcher, nullptr);
  LoadedSignatures shipped = test::LoadShippedSignatures();
  ASSERT_TRUE(shipped.matcherA && shipped.matcherB);
  std::mt19937 random(7);
  test::QuietOwner owner;
  ScanReporter reporter;
  reporter.SetTarget(&owner);
  for (const Bytes* bytes : {&*program, &*dump}) {
    // Set A is matched against every byte with its top bit flipped.
    Bytes flipped = *bytes;
    for (uint8_t& b : flipped) b ^= 0x80;
    ASSERT_TRUE(UseBytePassPath(*analyst.matcher, BytePassPath::kPlain));
    // This is a plain-path baseline. At least four counted analyst rules must fire on each
    // program, so the comparisons below are not made over empty results.
    EXPECT_GE(analyst.Match(*bytes), 4) << "the analyst patterns should find something in a real program";
    for (BytePassPath path : paths) {
      ExpectSameAsPlain(*analyst.matcher, path, *bytes, random, "analyst set");
      // The shipped sets without a callback (their callback paths are the
      // analyst set's).
      ExpectSameAsPlain(*shipped.matcherB, path, *bytes, random, "set B", 1);
      ExpectSameAsPlain(*shipped.matcherA, path, flipped, random, "set A", 1);
      // The report channel as the memory scan passes it.
      for (SignatureMatcher* matcher : {analyst.matcher.get(), shipped.matcherB.get()}) {
        const auto length = static_cast<uint32_t>(bytes->size());
        ASSERT_TRUE(UseBytePassPath(*matcher, BytePassPath::kPlain));
        // Here the reporter's progress callback replaces the recording one. Only the result and
        // the found flags are compared.
        const int plain = MatchSignatures(matcher, bytes->data(), length, reporter.AsMatchProgress());
        const std::vector<uint32_t> plainFound(matcher->found().begin(), matcher->found().end());
        ASSERT_TRUE(UseBytePassPath(*matcher, path));
        EXPECT_EQ(MatchSignatures(matcher, bytes->data(), length, reporter.AsMatchProgress()), plain) << NameOf(path);
        EXPECT_EQ(std::vector<uint32_t>(matcher->found().begin(), matcher->found().end()), plainFound) << NameOf(path);
      }
    }
  }
}

}  // namespace
}  // namespace tk
