// Matcher construction and the byte pass.
//
// Each pattern record is entered in the bucket of every byte a match of it
// can start with: its first byte, that byte with its ASCII case swapped for
// case-insensitive texts, and the first byte of the UTF-16 form for texts
// that also match as UTF-16 and start with a double-byte character. The byte
// pass then looks only at the bucket of the byte at hand, never at a zero
// byte, and never again at an identifier found earlier in the same match.
//
// Every entry carries its first four bytes (and first two UTF-16 units) as a
// value and mask, so most candidates are rejected by one compare on a word
// loaded once per position; only candidates that pass it are compared in
// full. A bitmap of the byte pairs at which any entry can start goes one step
// further: a position whose first two bytes no entry accepts is passed over
// with one bit test, which is what makes frequent first bytes (0xFF, 0x8B in
// code) cheap. In front of both, where the processor has SSSE3 or AVX2, the
// head filter (head_filter.h) judges 64 positions at once on the first eight
// bytes every form of every entry starts with, and the pass looks only at the
// positions it lets through; the buckets, their order and the comparisons
// behind it are the same on every path. The UTF-16 forms are converted once,
// when the matcher is built.
#include "signatures/signature_matcher.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "platform/text_codec.h"
#include "signatures/expression_evaluator.h"

namespace tk {

using namespace sigformat;

namespace {

constexpr bool IsAsciiLetter(uint32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr uint8_t SwapAsciiCase(uint8_t c) { return IsAsciiLetter(c) ? static_cast<uint8_t>(c ^ 0x20) : c; }
constexpr uint32_t FoldAscii(uint32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Value and mask over the first eight bytes of a pattern's units, as the
// full comparison would judge them (little-endian, a unit's bytes in order).
// Units after a zero unit of a text do not count: the comparison ends there.
struct Prefix {
  uint64_t value = 0;
  uint64_t mask = 0;
};

template <typename Unit>
Prefix MakePrefix(std::span<const Unit> units, std::span<const uint8_t> mask, bool text, bool folded) {
  constexpr unsigned kBits = 8 * sizeof(Unit);
  constexpr uint64_t kFull = (uint64_t{1} << kBits) - 1;
  constexpr size_t kLanes = 8 / sizeof(Unit);
  Prefix prefix;
  for (size_t j = 0; j < units.size() && j < kLanes; ++j) {
    uint64_t unit = units[j];
    uint64_t laneMask = mask.empty() ? kFull : mask[j];
    if (folded && IsAsciiLetter(units[j])) {
      laneMask = kFull & ~uint64_t{0x20};  // either case of the letter
      unit &= laneMask;
    }
    prefix.value |= (unit & laneMask) << (kBits * j);
    prefix.mask |= laneMask << (kBits * j);
    if (text && units[j] == 0) break;
  }
  return prefix;
}

// The head of a form that starts in the bucket of `first`: the prefix with
// its first byte exactly that; nothing when the form cannot start with it.
std::optional<MatchHead> HeadOf(const Prefix& prefix, uint8_t first) {
  if ((first & prefix.mask & 0xFF) != (prefix.value & 0xFF)) return std::nullopt;
  MatchHead head;
  for (uint32_t j = 0; j < kHeadBytes; ++j) {
    head.value[j] = static_cast<uint8_t>(prefix.value >> (8 * j));
    head.mask[j] = static_cast<uint8_t>(prefix.mask >> (8 * j));
  }
  head.value[0] = first;
  head.mask[0] = 0xFF;
  return head;
}

}  // namespace

namespace {

using Entry = detail::BucketEntry;
using Compare = detail::EntryCompare;

// The first four bytes at p (zeros past the end). The prefix masks never
// look at bytes past a pattern's length, which always lie inside.
uint32_t LoadWord(const uint8_t* p, uint32_t left) {
  if (left >= 4) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
  }
  uint32_t word = 0;
  for (uint32_t j = 0; j < left; ++j) word |= static_cast<uint32_t>(p[j]) << (8 * j);
  return word;
}

bool BytesMatch(const Entry& entry, const uint8_t* data) {
  const PatternRecord& record = *entry.record;
  const uint8_t* pattern = record.pattern.data();
  const uint32_t length = entry.length;
  switch (entry.compare) {
    case Compare::kBinary:
      if (!record.HasMask()) return std::memcmp(pattern, data, length) == 0;
      for (uint32_t j = 0; j < length; ++j) {
        if ((data[j] & record.mask[j]) != pattern[j]) return false;
      }
      return true;
    case Compare::kText:  // as C strings of at most `length` bytes
      for (uint32_t j = 0; j < length; ++j) {
        if (pattern[j] != data[j]) return false;
        if (pattern[j] == 0) return true;
      }
      return true;
    case Compare::kTextFolded:
      for (uint32_t j = 0; j < length; ++j) {
        if (FoldAscii(pattern[j]) != FoldAscii(data[j])) return false;
        if (pattern[j] == 0) return true;
      }
      return true;
  }
  return false;
}

bool WideMatches(const char16_t* units, const Entry& entry, const uint8_t* data) {
  const bool folded = entry.compare == Compare::kTextFolded;
  for (uint32_t u = 0; u < entry.wideCount; ++u) {
    uint32_t unit = units[u];
    uint32_t other = data[2 * u] | (static_cast<uint32_t>(data[2 * u + 1]) << 8);
    if (folded ? FoldAscii(unit) != FoldAscii(other) : unit != other) return false;
    if (unit == 0) return true;
  }
  return true;
}

bool Matches(const char16_t* wideUnits, const Entry& entry, const uint8_t* data, uint32_t left, uint32_t word) {
  if ((word & entry.prefixMask) == entry.prefix && BytesMatch(entry, data)) return true;
  // The UTF-16 form must lie wholly inside the buffer.
  return entry.wideCount != 0 && entry.wideCount <= left / 2 && (word & entry.widePrefixMask) == entry.widePrefix &&
         WideMatches(wideUnits + entry.wide, entry, data);
}

}  // namespace

void MatchRunner::Reset(SignatureMatcher& m) {
  std::fill(m.found_.begin(), m.found_.end(), 0u);
  std::fill(m.evaluated_.begin(), m.evaluated_.end(), 0u);
  std::fill(m.underWay_.begin(), m.underWay_.end(), uint8_t{0});
  m.held_.clear();
}

void MatchRunner::ExamineBucket(SignatureMatcher& m, const uint8_t* buffer, uint32_t length, uint32_t i) {
  const uint8_t c = buffer[i];
  const uint32_t last = m.bucketStart_[c + 1u];
  const uint32_t left = length - i;  // bytes from i to the end
  const uint32_t word = LoadWord(buffer + i, left);
  const char16_t* wideUnits = m.wideUnits_.data();
  for (uint32_t k = m.bucketStart_[c]; k < last; ++k) {
    const Entry& entry = m.entries_[k];
    // At least one byte must follow the pattern's bytes.
    if (entry.length >= left || m.found_[entry.index]) continue;
    if (Matches(wideUnits, entry, buffer + i, left, word)) m.found_[entry.index] = 1;
  }
}

void MatchRunner::BytePass(SignatureMatcher& m, const uint8_t* buffer, uint32_t length) {
  if (m.entries_.empty() || length < 2) return;
  const uint64_t* pairs = m.pairFilter_.data();
  auto tryAt = [&](uint32_t i) {
    if (PairCanStart(pairs, buffer + i)) ExamineBucket(m, buffer, length, i);
  };
  const uint8_t* end = buffer + length - 1;  // the last byte starts nothing
  if (m.onlyFirstByte_ >= 0) {
    // All patterns start with one byte value: jump from one occurrence of
    // it to the next.
    const auto wanted = static_cast<uint8_t>(m.onlyFirstByte_);
    for (const uint8_t* p = buffer; p < end; ++p) {
      p = static_cast<const uint8_t*>(std::memchr(p, wanted, static_cast<size_t>(end - p)));
      if (p == nullptr) break;
      tryAt(static_cast<uint32_t>(p - buffer));
    }
    return;
  }
  uint32_t i = 0;
  if (m.heads_.vectorised()) {
    for (; length - i >= HeadFilter::kBlockReach; i += HeadFilter::kBlock) {
      for (uint64_t candidates = m.heads_.Candidates(buffer + i); candidates != 0; candidates &= candidates - 1) {
        tryAt(i + static_cast<uint32_t>(std::countr_zero(candidates)));
      }
    }
  }
  for (; i + 1 < length; ++i) tryAt(i);
}

bool MatchRunner::CountedRuleHolds(SignatureMatcher& m, uint32_t r) {
  // A rule already evaluated through a reference from an earlier rule is
  // not counted, whatever its value.
  if (m.evaluated_[r] != 0 || !m.set_->rules()[r].IsCounted()) return false;
  return ExpressionEvaluator::EvaluateRule(m, r) > kTruthThreshold;
}

std::unique_ptr<SignatureMatcher> BuildSignatureMatcher(const SignatureSet* set, platform::TextCodec* codec) {
  if (set == nullptr || set->asStored()) return nullptr;
  std::unique_ptr<SignatureMatcher> m(new SignatureMatcher());
  m->set_ = set;
  m->found_.assign(set->patternCount(), 0);
  m->evaluated_.assign(set->ruleCount(), 0);
  m->value_.assign(set->ruleCount(), 0.0);
  m->underWay_.assign(set->ruleCount(), 0);
  m->held_.reserve(set->ruleCount());  // a match never allocates for it

  const auto patterns = set->patterns();

  // The template of each record's entries and the buckets it enters.
  std::vector<Entry> templates(patterns.size());
  std::vector<std::array<int, 3>> bucketsOf(patterns.size(), {-1, -1, -1});
  // The first eight bytes of each record's byte form and UTF-16 form, for
  // the heads.
  std::vector<Prefix> bytePrefixes(patterns.size());
  std::vector<Prefix> widePrefixes(patterns.size());
  for (size_t r = 0; r < patterns.size(); ++r) {
    const PatternRecord& p = patterns[r];
    if (p.pattern.empty()) continue;  // nothing to compare: no bucket
    Entry& e = templates[r];
    e.record = &p;
    e.index = static_cast<uint32_t>(PatternIndexOf(set, p.id));
    e.length = static_cast<uint32_t>(p.pattern.size());
    const bool binary = (p.flags & kPatternBinary) != 0;
    e.compare = binary ? Compare::kBinary
                       : ((p.flags & kPatternCaseSensitive) ? Compare::kText : Compare::kTextFolded);
    const bool folded = e.compare == Compare::kTextFolded;
    bytePrefixes[r] = MakePrefix<uint8_t>(
        p.pattern, binary ? std::span<const uint8_t>(p.mask) : std::span<const uint8_t>(), !binary, folded);
    e.prefix = static_cast<uint32_t>(bytePrefixes[r].value);
    e.prefixMask = static_cast<uint32_t>(bytePrefixes[r].mask);

    const bool utf16 = !binary && (p.flags & kPatternUtf16) != 0;
    if (utf16 && codec != nullptr) {
      std::vector<char16_t> units(2 * p.pattern.size());
      size_t n = codec->AnsiToUtf16(p.pattern, units);
      if (n > 0 && n <= units.size()) {
        e.wide = static_cast<uint32_t>(m->wideUnits_.size());
        e.wideCount = static_cast<uint32_t>(n);
        m->wideUnits_.insert(m->wideUnits_.end(), units.begin(), units.begin() + static_cast<ptrdiff_t>(n));
        widePrefixes[r] = MakePrefix<char16_t>(std::span<const char16_t>(units.data(), n), {}, true, folded);
        e.widePrefix = static_cast<uint32_t>(widePrefixes[r].value);
        e.widePrefixMask = static_cast<uint32_t>(widePrefixes[r].mask);
      }
    }

    const uint8_t c = p.pattern[0];
    auto& buckets = bucketsOf[r];
    buckets[0] = c;
    // A second entry in the same bucket would only repeat the same compare.
    if (!binary && !(p.flags & kPatternCaseSensitive) && SwapAsciiCase(c) != c) buckets[1] = SwapAsciiCase(c);
    if (utf16 && c > 0xA0 && p.pattern.size() > 1 && codec != nullptr) {
      char16_t first[2];
      if (codec->AnsiToUtf16(std::span<const uint8_t>(p.pattern.data(), 2), first) > 0) {
        int low = first[0] & 0xFF;
        if (low != buckets[0] && low != buckets[1]) buckets[2] = low;
      }
    }
  }

  // Counting pass, then one exactly sized array filled in record order.
  std::array<uint32_t, 257> counts{};
  for (const auto& buckets : bucketsOf) {
    for (int b : buckets) {
      if (b >= 0) ++counts[static_cast<size_t>(b)];
    }
  }
  uint32_t total = 0;
  for (size_t b = 0; b < 256; ++b) {
    m->bucketStart_[b] = total;
    total += counts[b];
  }
  m->bucketStart_[256] = total;
  m->entries_.resize(total);
  std::array<uint32_t, 256> next{};
  std::copy_n(m->bucketStart_.begin(), 256, next.begin());
  for (size_t r = 0; r < patterns.size(); ++r) {
    for (int b : bucketsOf[r]) {
      if (b >= 0) m->entries_[next[static_cast<size_t>(b)]++] = templates[r];
    }
  }
  // Whether every entry sits in one bucket (zero bytes start nothing).
  m->onlyFirstByte_ = -1;
  for (int b = 1; b < 256; ++b) {
    if (m->bucketStart_[b] == m->bucketStart_[b + 1]) continue;
    if (m->onlyFirstByte_ != -1) {
      m->onlyFirstByte_ = -2;
      break;
    }
    m->onlyFirstByte_ = b;
  }
  // The pairs: for every entry of bucket b, each second byte its byte form or
  // its UTF-16 form accepts after b.
  m->pairFilter_.assign(65536 / 64, 0);
  for (uint32_t b = 1; b < 256; ++b) {
    for (uint32_t k = m->bucketStart_[b]; k < m->bucketStart_[b + 1]; ++k) {
      const Entry& e = m->entries_[k];
      for (uint32_t second = 0; second < 256; ++second) {
        const uint32_t pair = b | (second << 8);
        const bool bytes = (pair & e.prefixMask & 0xFFFF) == (e.prefix & 0xFFFF);
        const bool wide = e.wideCount != 0 && (pair & e.widePrefixMask & 0xFFFF) == (e.widePrefix & 0xFFFF);
        if (bytes || wide) m->pairFilter_[pair >> 6] |= uint64_t{1} << (pair & 63);
      }
    }
  }
  // The heads: each form of each record as it can start in each bucket the
  // record is entered in (bucket 0 is never examined).
  std::vector<MatchHead> heads;
  for (size_t r = 0; r < patterns.size(); ++r) {
    for (int b : bucketsOf[r]) {
      if (b <= 0) continue;
      const auto first = static_cast<uint8_t>(b);
      if (auto head = HeadOf(bytePrefixes[r], first)) heads.push_back(*head);
      if (templates[r].wideCount == 0) continue;
      if (auto head = HeadOf(widePrefixes[r], first)) heads.push_back(*head);
    }
  }
  m->heads_ = HeadFilter(heads);
  m->stack_.reserve(32);
  return m;
}

std::vector<const PatternRecord*> SignatureMatcher::BucketRecords(uint8_t byte) const {
  std::vector<const PatternRecord*> records;
  for (uint32_t k = bucketStart_[byte]; k < bucketStart_[byte + 1u]; ++k) records.push_back(entries_[k].record);
  return records;
}

bool UseBytePassPath(SignatureMatcher& matcher, BytePassPath path) { return matcher.heads_.Select(path); }

int MatchSignatures(SignatureMatcher* matcher, const uint8_t* buffer, uint32_t length) {
  if (matcher == nullptr || buffer == nullptr || length == 0) return kMatchBadArguments;
  if (matcher->set() == nullptr) return kMatchNoSet;
  MatchRunner::NoProgress none;
  return MatchRunner::Run(*matcher, buffer, length, none);
}

int MatchSignatures(SignatureMatcher* matcher, const uint8_t* buffer, uint32_t length,
                    ProgressCallback callback) {
  if (matcher == nullptr || buffer == nullptr || length == 0) return kMatchBadArguments;
  if (matcher->set() == nullptr) return kMatchNoSet;
  return MatchRunner::Run(*matcher, buffer, length, callback);
}

namespace {

template <typename Records>
int IndexOf(const Records& records, uint32_t id) {
  auto it = std::lower_bound(records.begin(), records.end(), id,
                             [](const auto& record, uint32_t key) { return record.id < key; });
  if (it == records.end() || it->id != id) return -1;
  return static_cast<int>(it - records.begin());
}

}  // namespace

int PatternIndexOf(const SignatureSet* set, uint32_t id) {
  return set == nullptr ? -1 : IndexOf(set->patterns(), id);
}

int RuleIndexOf(const SignatureSet* set, uint32_t id) {
  return set == nullptr ? -1 : IndexOf(set->rules(), id);
}

}  // namespace tk
