// Serialises signature-set records in the layout the reader expects.
#include "signatures/signature_writer.h"

#include <limits>

#include "common/crc32.h"

namespace tk {

using namespace sigformat;

namespace {

// Writes the value little-endian, lowest byte first: 0x11223344 appends 44 33 22 11.
void Append32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
// Guards every size that is later narrowed with static_cast<uint32_t>. Where size_t is 64 bits, a
// length above 4294967295 would otherwise be truncated without notice.
bool Fits32(size_t value) { return value <= std::numeric_limits<uint32_t>::max(); }

}  // namespace

// The areas are built first, behind kHeaderSize zero bytes, because the header's offsets, lengths
// and CRCs depend on them. The header then overwrites those leading bytes.
std::optional<std::vector<uint8_t>> WriteSignatureSet(const SignatureSetContents& contents) {
  std::vector<uint8_t> out(kHeaderSize, 0);
  for (const PatternRecord& p : contents.patterns) {
    // The masked flag on an empty pattern asks for no mask. Otherwise flag and mask must agree,
    // and the lengths must match. For example, masked flag with a 3-byte pattern: a 3-byte mask
    // passes, a 2-byte mask gives nullopt.
    bool wantsMask = (p.flags & kPatternMasked) != 0 && !p.pattern.empty();
    if (wantsMask != !p.mask.empty()) return std::nullopt;
    if (wantsMask && p.mask.size() != p.pattern.size()) return std::nullopt;
    if (!Fits32(p.pattern.size()) || !Fits32(p.label.size())) return std::nullopt;
    // Six 32-bit words (24 bytes), then pattern, mask and label bytes. No mask length is written;
    // when present it equals the pattern length.
    Append32(out, p.id);
    Append32(out, p.flags);
    Append32(out, p.spare1);
    Append32(out, static_cast<uint32_t>(p.pattern.size()));
    Append32(out, static_cast<uint32_t>(p.label.size()));
    Append32(out, p.spare2);
    Append(out, p.pattern);
    Append(out, p.mask);
    Append(out, p.label);
  }
  // Taken before any rule is written: it ends the pattern area and starts the rule area, for both
  // the offsets and the CRCs below.
  const size_t ruleAreaOffset = out.size();
  for (const RuleRecord& r : contents.rules) {
    if (!Fits32(r.label.size()) || !Fits32(r.expression.size())) return std::nullopt;
    // Each length is written directly before its own bytes, unlike a pattern record, whose lengths
    // all come first.
    Append32(out, r.id);
    Append32(out, r.flags);
    Append32(out, static_cast<uint32_t>(r.label.size()));
    Append(out, r.label);
    Append32(out, static_cast<uint32_t>(r.expression.size()));
    Append(out, r.expression);
  }
  // Checked once both areas exist, since the total length is a header word. The counts are checked
  // too because they are narrowed below.
  if (!Fits32(out.size()) || !Fits32(contents.patterns.size()) || !Fits32(contents.rules.size())) {
    return std::nullopt;
  }

  SignatureSet::Header header{};
  for (size_t w = 0; w < kHeaderWords; ++w) {
    // Only free words come from the caller. Anything the caller put in the other words is dropped,
    // and those words are set next.
    if (IsFreeHeaderWord(w)) header[w] = contents.header[w];
  }
  header[kMagicWord] = kMagic;
  header[kTotalLengthWord] = static_cast<uint32_t>(out.size());
  header[kPatternAreaOffsetWord] = static_cast<uint32_t>(kHeaderSize);
  header[kPatternAreaLengthWord] = static_cast<uint32_t>(ruleAreaOffset - kHeaderSize);
  header[kPatternCountWord] = static_cast<uint32_t>(contents.patterns.size());
  header[kRuleAreaOffsetWord] = static_cast<uint32_t>(ruleAreaOffset);
  header[kRuleAreaLengthWord] = static_cast<uint32_t>(out.size() - ruleAreaOffset);
  header[kRuleCountWord] = static_cast<uint32_t>(contents.rules.size());
  // The area CRCs cover area bytes only, so the header's contents do not affect them.
  header[kPatternAreaCrcWord] = Crc32(out.data() + kHeaderSize, ruleAreaOffset - kHeaderSize);
  header[kRuleAreaCrcWord] = Crc32(out.data() + ruleAreaOffset, out.size() - ruleAreaOffset);
  for (size_t w = 0; w < kHeaderWords; ++w) PutU32(out, 4 * w, header[w]);
  // Computed after every header word is in place, over the first kHeaderCrcCovers bytes.
  PutU32(out, 4 * kHeaderCrcWord, Crc32(out.data(), kHeaderCrcCovers));
  return out;
}

}  // namespace tk
