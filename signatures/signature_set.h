// A parsed signature set: the header words, the pattern records and the rule
// records, each owning copies of its bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/byte_view.h"
#include "signatures/signature_format.h"

namespace tk {

struct PatternRecord {
  uint32_t id = 0;
  uint32_t flags = 0;
  uint32_t spare1 = 0;  // stored, not interpreted
  uint32_t length = 0;
  uint32_t labelLength = 0;
  uint32_t spare2 = 0;  // stored, not interpreted
  // `length` bytes, none when the length is 0. In a set parsed for matching
  // the bits that the mask clears are already cleared here.
  std::vector<uint8_t> pattern;
  // `length` bytes when the record carries a mask, else none.
  std::vector<uint8_t> mask;
  std::vector<uint8_t> label;  // `labelLength` bytes, never interpreted

  bool HasMask() const { return !mask.empty(); }
};

struct RuleRecord {
  uint32_t id = 0;
  uint32_t flags = 0;
  uint32_t labelLength = 0;
  std::vector<uint8_t> label;  // `labelLength` bytes, never interpreted
  uint32_t expressionLength = 0;
  std::vector<uint8_t> expression;  // `expressionLength` bytes, the rule's expression tree

  bool IsCounted() const { return (flags & sigformat::kRuleCounted) != 0; }
};

class SignatureSet {
 public:
  using Header = std::array<uint32_t, sigformat::kHeaderWords>;

  SignatureSet(const SignatureSet&) = delete;
  SignatureSet& operator=(const SignatureSet&) = delete;

  // All 32 header words as stored, the uninterpreted ones included.
  const Header& header() const { return header_; }
  // Sorted by ascending id (equal ids stay neighbours), unless parsed as stored.
  std::span<const PatternRecord> patterns() const { return patterns_; }
  std::span<const RuleRecord> rules() const { return rules_; }
  uint32_t patternCount() const { return static_cast<uint32_t>(patterns_.size()); }
  uint32_t ruleCount() const { return static_cast<uint32_t>(rules_.size()); }
  // True for a set read by ParseSignatureSetAsStored: not sorted and not
  // masked, so no matcher may be built on it.
  bool asStored() const { return asStored_; }

 private:
  friend class SignatureSetReader;
  SignatureSet() = default;

  Header header_{};
  std::vector<PatternRecord> patterns_;
  std::vector<RuleRecord> rules_;
  bool asStored_ = false;
};

// Validates and parses descrambled bytes (their exact length, not a rounded
// size): magic, header CRC, total length, both areas and their CRCs, and
// every record inside its area. Nothing when the bytes are not a valid set.
// The bytes are only read; the set owns copies of what it keeps.
std::unique_ptr<SignatureSet> ParseSignatureSet(ByteView plain);

// The same validation, for tools that print a set back: the records stay in
// their stored order and the pattern bytes as stored, before any mask.
std::unique_ptr<SignatureSet> ParseSignatureSetAsStored(ByteView plain);

// Where a record of the set starts and how long it is, in stored order; used
// to tell whether a set is laid out as the writer lays sets out.
struct StoredLayout {
  size_t patternBytes = 0;  // bytes the pattern records take, back to back
  size_t ruleBytes = 0;     // bytes the rule records take, back to back
};
StoredLayout StoredLayoutOf(const SignatureSet& set);

}  // namespace tk
