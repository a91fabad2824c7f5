// Validation and parsing of a descrambled signature set.
//
// The header and both areas are checked against their CRCs first; then the
// records are decoded field by field from each area's own slice, so a record
// whose lengths run past its area makes the whole set invalid instead of
// reading what lies behind it.
#include "signatures/signature_set.h"

#include <algorithm>

#include "common/crc32.h"

namespace tk {

using namespace sigformat;

class SignatureSetReader {
 public:
  static std::unique_ptr<SignatureSet> Parse(ByteView plain, bool asStored) {
    if (plain.size() < kHeaderSize) return nullptr;
    SignatureSet::Header header{};
    for (size_t w = 0; w < kHeaderWords; ++w) header[w] = *plain.U32At(4 * w);
    if (header[kMagicWord] != kMagic) return nullptr;
    if (Crc32(plain.data(), kHeaderCrcCovers) != header[kHeaderCrcWord]) return nullptr;
    if (header[kTotalLengthWord] > plain.size()) return nullptr;
    ByteView set = *plain.Sub(0, header[kTotalLengthWord]);

    auto patternArea = Area(set, header[kPatternAreaOffsetWord], header[kPatternAreaLengthWord],
                            header[kPatternAreaCrcWord]);
    if (!patternArea) return nullptr;
    auto ruleArea =
        Area(set, header[kRuleAreaOffsetWord], header[kRuleAreaLengthWord], header[kRuleAreaCrcWord]);
    if (!ruleArea) return nullptr;

    std::unique_ptr<SignatureSet> result(new SignatureSet());
    result->header_ = header;
    result->asStored_ = asStored;
    if (!ReadPatterns(*patternArea, header[kPatternCountWord], !asStored, result->patterns_)) return nullptr;
    if (!ReadRules(*ruleArea, header[kRuleCountWord], result->rules_)) return nullptr;
    if (!asStored) {
      auto byId = [](const auto& a, const auto& b) { return a.id < b.id; };
      std::stable_sort(result->patterns_.begin(), result->patterns_.end(), byId);
      std::stable_sort(result->rules_.begin(), result->rules_.end(), byId);
    }
    return result;
  }

 private:
  // An area inside the set whose CRC matches; an empty area must carry the
  // CRC of empty input.
  static std::optional<ByteView> Area(ByteView set, uint32_t offset, uint32_t length, uint32_t crc) {
    auto area = set.Sub(offset, length);
    if (!area || Crc32(*area) != crc) return std::nullopt;
    return area;
  }

  static std::vector<uint8_t> Copy(ByteView bytes) { return {bytes.begin(), bytes.end()}; }

  static bool ReadPatterns(ByteView area, uint32_t count, bool applyMasks, std::vector<PatternRecord>& out) {
    // Every record takes at least its fixed words, so a count the area cannot
    // hold is refused before anything is allocated for it.
    if (count > area.size() / kPatternFixedSize) return false;
    out.resize(count);
    ByteReader reader(area);
    for (PatternRecord& record : out) {
      record.id = reader.U32();
      record.flags = reader.U32();
      record.spare1 = reader.U32();
      record.length = reader.U32();
      record.labelLength = reader.U32();
      record.spare2 = reader.U32();
      if (record.length > 0) {
        auto bytes = reader.Bytes(record.length);
        if (!bytes) return false;
        record.pattern = Copy(*bytes);
        if (record.flags & kPatternMasked) {
          auto mask = reader.Bytes(record.length);
          if (!mask) return false;
          record.mask = Copy(*mask);
          if (applyMasks) {
            for (size_t i = 0; i < record.pattern.size(); ++i) record.pattern[i] &= record.mask[i];
          }
        }
      }
      if (record.labelLength > 0) {
        auto label = reader.Bytes(record.labelLength);
        if (!label) return false;
        record.label = Copy(*label);
      }
      if (!reader.ok()) return false;
    }
    return true;
  }

  static bool ReadRules(ByteView area, uint32_t count, std::vector<RuleRecord>& out) {
    if (count > area.size() / kRuleFixedSize) return false;
    out.resize(count);
    ByteReader reader(area);
    for (RuleRecord& record : out) {
      record.id = reader.U32();
      record.flags = reader.U32();
      record.labelLength = reader.U32();
      if (record.labelLength > 0) {
        auto label = reader.Bytes(record.labelLength);
        if (!label) return false;
        record.label = Copy(*label);
      }
      record.expressionLength = reader.U32();
      if (record.expressionLength > 0) {
        auto expression = reader.Bytes(record.expressionLength);
        if (!expression) return false;
        record.expression = Copy(*expression);
      }
      if (!reader.ok()) return false;
    }
    return true;
  }
};

std::unique_ptr<SignatureSet> ParseSignatureSet(ByteView plain) {
  return SignatureSetReader::Parse(plain, false);
}

std::unique_ptr<SignatureSet> ParseSignatureSetAsStored(ByteView plain) {
  return SignatureSetReader::Parse(plain, true);
}

StoredLayout StoredLayoutOf(const SignatureSet& set) {
  StoredLayout layout;
  for (const PatternRecord& p : set.patterns()) {
    layout.patternBytes += kPatternFixedSize + p.pattern.size() + p.mask.size() + p.label.size();
  }
  for (const RuleRecord& r : set.rules()) {
    layout.ruleBytes += kRuleFixedSize + r.label.size() + r.expression.size();
  }
  return layout;
}

}  // namespace tk
