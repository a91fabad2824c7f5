// Signature sets for tests: hand-written sources compiled in memory, and the
// sets the program ships.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "signatures/load_signatures.h"
#include "signatures/signature_matcher.h"
#include "signatures/signature_set.h"

namespace tk::test {

// The plain (unscrambled) bytes of a source; fails the test on a source error.
std::vector<uint8_t> PlainSetFromSource(std::string_view source);

// Recomputes the header CRC (and, when asked, both area CRCs) of plain set
// bytes after a test has changed them.
void ResealSet(std::vector<uint8_t>& plain, bool areas = true);

// A parsed set and a matcher on it, built from a source.
struct TestMatcher {
  std::unique_ptr<SignatureSet> set;
  std::unique_ptr<SignatureMatcher> matcher;

  int Match(const std::vector<uint8_t>& data) const {
    return MatchSignatures(matcher.get(), data.data(), static_cast<uint32_t>(data.size()));
  }
  int Match(std::string_view data) const {
    return MatchSignatures(matcher.get(), reinterpret_cast<const uint8_t*>(data.data()),
                           static_cast<uint32_t>(data.size()));
  }
};
TestMatcher MatcherFromSource(std::string_view source);

// The found flags the byte pass must leave for `data`, worked out position by
// position and pattern by pattern, without the matcher's buckets.
std::vector<uint32_t> ReferenceFound(const SignatureSet& set, const std::vector<uint8_t>& data);

// The program's two built-in sets, loaded as start-up loads them (with the
// code page 936 converter); a fresh load for each caller.
LoadedSignatures LoadShippedSignatures();

}  // namespace tk::test
