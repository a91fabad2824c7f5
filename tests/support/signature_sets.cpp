// Signature sets for tests.
#include "tests/support/signature_sets.h"

#include <gtest/gtest.h>

#include "common/crc32.h"
#include "signatures/signature_format.h"
#include "signatures/signature_source.h"
#include "signatures/signature_writer.h"
#include "tests/support/test_platform.h"

namespace tk::test {

std::vector<uint8_t> PlainSetFromSource(std::string_view source) {
  SourceError error;
  auto contents = CompileSignatureSource(source, "test.sig", error);
  // EXPECT rather than ASSERT lets the function still return a value, so callers get an empty
  // vector on either failure.
  EXPECT_TRUE(contents.has_value()) << error.Text();
  if (!contents) return {};
  auto bytes = WriteSignatureSet(*contents);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(std::vector<uint8_t>{});
}

void ResealSet(std::vector<uint8_t>& plain, bool areas) {
  using namespace sigformat;
  ByteView view(plain.data(), plain.size());
  // Only bytes at least a header long are resealed; the dereferenced U32At reads below rely on the
  // offset and length words lying inside the header.
  if (plain.size() < kHeaderSize) return;
  if (areas) {
    for (auto [offsetWord, lengthWord, crcWord] :
         {std::tuple{kPatternAreaOffsetWord, kPatternAreaLengthWord, kPatternAreaCrcWord},
          std::tuple{kRuleAreaOffsetWord, kRuleAreaLengthWord, kRuleAreaCrcWord}}) {
      // An area whose offset and length run past the bytes gives no view, and its CRC word is left
      // as it was.
      auto area = view.Sub(*view.U32At(4 * offsetWord), *view.U32At(4 * lengthWord));
      if (area) PutU32(plain, 4 * crcWord, Crc32(*area));
    }
  }
  // The header CRC is written last because it covers the first kHeaderCrcCovers bytes, which may
  // include the area CRC words just rewritten.
  PutU32(plain, 4 * kHeaderCrcWord, Crc32(plain.data(), kHeaderCrcCovers));
}

TestMatcher MatcherFromSource(std::string_view source) {
  TestMatcher result;
  std::vector<uint8_t> plain = PlainSetFromSource(source);
  result.set = ParseSignatureSet(ByteView(plain.data(), plain.size()));
  EXPECT_NE(result.set, nullptr);
  auto codec = NewHostTextCodec();  // used while the matcher is built only
  result.matcher = BuildSignatureMatcher(result.set.get(), codec.get());
  return result;
}

LoadedSignatures LoadShippedSignatures() {
  auto codec = NewHostTextCodec();
  LoadedSignatures signatures;
  EXPECT_TRUE(LoadSignatures(signatures, codec.get()));
  return signatures;
}

std::vector<uint32_t> ReferenceFound(const SignatureSet& set, const std::vector<uint8_t>& data) {
  std::vector<uint32_t> found(set.patternCount(), 0);
  // Only A to Z are folded, by adding 32: 'Q' (81) becomes 'q' (113), and bytes above 127 are
  // unchanged.
  auto fold = [](uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; };
  for (size_t i = 0; i < data.size(); ++i) {
    // No match may start at a zero byte.
    if (data[i] == 0) continue;
    for (const PatternRecord& p : set.patterns()) {
      const size_t length = p.pattern.size();
      // A match needs at least one byte after the pattern: with 10 data bytes, a 3-byte pattern
      // may start only at positions 0 to 6.
      if (length == 0 || i + length + 1 > data.size()) continue;
      // Flag bit value 1 marks a binary pattern compared under its mask, and 2 an exact text
      // pattern; any other text pattern compares case-folded. Binary wins when both bits are set.
      const bool binary = p.flags & 1, exact = p.flags & 2;
      const uint8_t c = p.pattern[0];
      // A quick reject on the first byte; for binary patterns it compares without the mask.
      if (binary ? data[i] != c : (exact ? data[i] != c : fold(data[i]) != fold(c))) continue;
      bool match = true;
      for (size_t j = 0; j < length && match; ++j) {
        // Without a mask every bit counts (0xFF).
        if (binary) match = (data[i + j] & (p.HasMask() ? p.mask[j] : 0xFF)) == p.pattern[j];
        else if (exact) match = data[i + j] == p.pattern[j];
        else match = fold(data[i + j]) == fold(p.pattern[j]);
        // In a text pattern, a matched zero byte ends the comparison, so pattern bytes after it
        // are not checked.
        if (!binary && match && p.pattern[j] == 0) break;
      }
      // Flags are indexed by the set's index for the pattern id, not by loop order; a pattern
      // found at several positions still just holds 1.
      if (match) found[static_cast<size_t>(PatternIndexOf(&set, p.id))] = 1;
    }
  }
  return found;
}

}  // namespace tk::test
