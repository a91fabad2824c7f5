// Writes signature sets in the stored format (plain, before scrambling).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "signatures/signature_set.h"

namespace tk {

// The records and the header words that the format leaves free; the writer
// fills in every other header word.
struct SignatureSetContents {
  SignatureSet::Header header{};  // only the free words (1-4, 12-28) are used
  std::vector<PatternRecord> patterns;
  std::vector<RuleRecord> rules;
};

// The plain bytes of a set: the header, the pattern area right behind it, the
// rule area right behind that, records in the given order, every length and
// CRC computed. Lengths come from the buffers; a pattern whose flags announce
// a mask must carry one as long as its pattern (a pattern without bytes has
// none). Nothing when a record is inconsistent or the set would not fit the
// format's 32-bit sizes.
std::optional<std::vector<uint8_t>> WriteSignatureSet(const SignatureSetContents& contents);

}  // namespace tk
