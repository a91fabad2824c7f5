// A greedy aPLib compressor: hash chains find match candidates, and each
// position takes whichever encoding saves the most bits, else a literal.
#include "tests/support/aplib_encoder.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <optional>

namespace tk::test {
namespace {

constexpr uint32_t kWindow = 1u << 18;     // farthest offset searched
// Bounds the work per position: a better match deeper in the chain than 24 candidates is never
// seen.
constexpr int kChainDepth = 24;            // candidates tried per position
constexpr uint32_t kHashBits = 16;

// Bit count Gamma writes for `value`: two bits for each bit below the top one. For example, 5
// (binary 101) has its top bit at 2, so the cost is 4.
uint32_t GammaBits(uint32_t value) { return 2 * (31 - static_cast<uint32_t>(std::countl_zero(value))); }

uint32_t Hash3(const uint8_t* p) {
  const uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                     (static_cast<uint32_t>(p[2]) << 16);
  return (v * 2654435761u) >> (32 - kHashBits);
}

}  // namespace

// Offsets 128..1279 get 0. For example, offset 100 gets 2, offset 2000 gets 1, and offset 40000
// gets 2.
uint32_t AplibLengthBonus(uint32_t offset) {
  uint32_t bonus = 0;
  if (offset >= 32000) ++bonus;
  if (offset >= 1280) ++bonus;
  if (offset < 128) bonus += 2;
  return bonus;
}

AplibWriter::AplibWriter(uint8_t firstByte) { out_.push_back(firstByte); }

// Bits go most significant first into a tag byte that is reserved at the current end once the
// previous tag is full. Bytes written with Byte in between land after that tag, so a tag precedes
// the data bytes of the items whose bits it holds.
void AplibWriter::Bit(uint32_t bit) {
  if (bitsLeft_ == 0) {
    tagPos_ = out_.size();
    out_.push_back(0);
    bitsLeft_ = 8;
  }
  --bitsLeft_;
  if (bit != 0) out_[tagPos_] = static_cast<uint8_t>(out_[tagPos_] | (1u << bitsLeft_));
}

// The leading 1 is implied. Each lower bit is followed by 1 to continue or 0 to stop. For 5 that
// gives 0,1 then 1,0.
void AplibWriter::Gamma(uint32_t value) {
  assert(value >= 2);
  const int top = 31 - std::countl_zero(value);
  for (int i = top - 1; i >= 0; --i) {
    Bit((value >> i) & 1u);
    Bit(i > 0 ? 1u : 0u);
  }
}

// Clearing lastWasMatch_ is what allows a RepeatMatch next.
void AplibWriter::Literal(uint8_t byte) {
  Bit(0);
  Byte(byte);
  lastWasMatch_ = false;
  ++counts_[static_cast<size_t>(Item::kLiteral)];
}

// The offset fills the high 7 bits and length-2 the low bit. For example, offset 5 with length 3
// gives 0x0B.
void AplibWriter::ShortMatch(uint32_t offset, uint32_t length) {
  assert(offset >= 1 && offset <= 127 && (length == 2 || length == 3));
  Bit(1);
  Bit(1);
  Bit(0);
  Byte(static_cast<uint8_t>((offset << 1) | (length - 2)));
  lastOffset_ = offset;
  lastWasMatch_ = true;
  ++counts_[static_cast<size_t>(Item::kShortMatch)];
}

// The offset's high part is coded as +2 after a match and +3 otherwise, which keeps gamma 2 free
// for RepeatMatch after a literal. For example, offset 0x1234, length 10, after a literal: gamma
// 21, byte 0x34, then gamma 9 because the bonus is 1.
void AplibWriter::LongMatch(uint32_t offset, uint32_t length) {
  const uint32_t bonus = AplibLengthBonus(offset);
  assert(length >= bonus + 2);
  Bit(1);
  Bit(0);
  Gamma((offset >> 8) + (lastWasMatch_ ? 2u : 3u));
  Byte(static_cast<uint8_t>(offset));
  Gamma(length - bonus);
  lastOffset_ = offset;
  lastWasMatch_ = true;
  ++counts_[static_cast<size_t>(Item::kLongMatch)];
}

// lastOffset_ is left as it is, so the decoder reuses it.
void AplibWriter::RepeatMatch(uint32_t length) {
  assert(!lastWasMatch_ && length >= 2);
  Bit(1);
  Bit(0);
  Gamma(2);
  Gamma(length);
  lastWasMatch_ = true;
  ++counts_[static_cast<size_t>(Item::kRepeatMatch)];
}

// lastOffset_ is kept and lastWasMatch_ cleared, as a literal does, so a repeat can still follow.
void AplibWriter::NibbleMatch(uint32_t offset) {
  assert(offset <= 15);
  Bit(1);
  Bit(1);
  Bit(1);
  for (int i = 3; i >= 0; --i) Bit((offset >> i) & 1u);
  lastWasMatch_ = false;
  ++counts_[static_cast<size_t>(Item::kNibbleMatch)];
}

// The short-match shape with a zero byte, which means offset 0. The state is updated so a copy of
// the writer reflects the end mark. out_ is returned by value.
std::vector<uint8_t> AplibWriter::Finish() {
  Bit(1);
  Bit(1);
  Bit(0);
  Byte(0);
  lastOffset_ = 0;
  lastWasMatch_ = true;
  return out_;
}

// head holds the newest position per hash and prev links each position to the older one with the
// same hash, with -1 ending the chain. Positions are inserted only after they are encoded, so
// every candidate lies before pos.
std::vector<uint8_t> CompressAplib(std::span<const uint8_t> data, AplibWriter* writerOut) {
  assert(!data.empty());
  const size_t n = data.size();
  AplibWriter writer(data[0]);
  std::vector<int32_t> head(size_t{1} << kHashBits, -1);
  std::vector<int32_t> prev(n, -1);
  auto insert = [&](size_t pos) {
    if (pos + 3 > n) return;
    const uint32_t h = Hash3(data.data() + pos);
    prev[pos] = head[h];
    head[h] = static_cast<int32_t>(pos);
  };
  // The copy may overlap pos, which makes runs codable. For example, offset 1 over "aaaa" matches
  // to the end of the run. The length stops at the end of the data.
  auto matchLength = [&](size_t pos, size_t from) {
    size_t len = 0;
    while (pos + len < n && data[from + len] == data[pos + len]) ++len;
    return static_cast<uint32_t>(std::min<size_t>(len, UINT32_MAX / 2));
  };

  // The writer's constructor already emitted data[0] raw, so position 0 is only hashed.
  insert(0);
  size_t pos = 1;
  while (pos < n) {
    // The best choice by bits saved over literals; 0 saved means a literal.
    enum class Kind { kLiteral, kShort, kLong, kRepeat } kind = Kind::kLiteral;
    int64_t bestSaving = 0;
    uint32_t bestOffset = 0, bestLength = 0;
    auto consider = [&](Kind k, uint32_t offset, uint32_t length, uint32_t costBits) {
      // Each literal replaced saves 9 bits. For example, a short match of length 3 saves 27-11=16.
      const int64_t saving = int64_t{9} * length - costBits;
      if (saving > bestSaving) {
        bestSaving = saving;
        kind = k;
        bestOffset = offset;
        bestLength = length;
      }
    };

    // A repeat is possible only after a literal or nibble item, with an offset already set that
    // reaches inside the data.
    if (!writer.lastWasMatch() && writer.lastOffset() != 0 && writer.lastOffset() <= pos) {
      const uint32_t len = matchLength(pos, pos - writer.lastOffset());
      if (len >= 2) consider(Kind::kRepeat, writer.lastOffset(), len, 2 + GammaBits(2) + GammaBits(len));
    }
    if (pos + 3 <= n) {
      int32_t candidate = head[Hash3(data.data() + pos)];
      for (int depth = 0; candidate >= 0 && depth < kChainDepth; ++depth) {
        const uint32_t offset = static_cast<uint32_t>(pos - static_cast<size_t>(candidate));
        if (offset > kWindow) break;
        const uint32_t len = matchLength(pos, static_cast<size_t>(candidate));
        // Short matches are capped at 3. A longer long match wins only when its saving is larger.
        if (offset < 128 && len >= 2) consider(Kind::kShort, offset, std::min<uint32_t>(len, 3), 11);
        const uint32_t bonus = AplibLengthBonus(offset);
        // The length must cover the bonus plus 2 so that the coded gamma value is at least 2.
        if (len >= bonus + 2) {
          // This uses the writer's current state, so the cost equals what LongMatch will emit.
          const uint32_t g = (offset >> 8) + (writer.lastWasMatch() ? 2u : 3u);
          consider(Kind::kLong, offset, len, 2 + GammaBits(g) + 8 + GammaBits(len - bonus));
        }
        candidate = prev[static_cast<size_t>(candidate)];
      }
    }

    switch (kind) {
      case Kind::kRepeat:
        writer.RepeatMatch(bestLength);
        break;
      case Kind::kShort:
        writer.ShortMatch(bestOffset, bestLength);
        break;
      case Kind::kLong:
        writer.LongMatch(bestOffset, bestLength);
        break;
      case Kind::kLiteral: {
        // A nibble item costs 7 bits against a literal's 9. Zero uses offset 0; otherwise the
        // nearest equal byte within 15 is used.
        std::optional<uint32_t> nibble;
        if (data[pos] == 0) nibble = 0;
        for (uint32_t offset = 1; !nibble && offset <= 15 && offset <= pos; ++offset) {
          if (data[pos - offset] == data[pos]) nibble = offset;
        }
        if (nibble) {
          writer.NibbleMatch(*nibble);
        } else {
          writer.Literal(data[pos]);
        }
        bestLength = 1;
        break;
      }
    }
    // Every covered position is inserted so later matches can start inside this one.
    for (size_t i = 0; i < bestLength; ++i) insert(pos + i);
    pos += bestLength;
  }
  std::vector<uint8_t> stream = writer.Finish();
  // The copy is taken after Finish, so the counts and state include the end mark.
  if (writerOut != nullptr) *writerOut = writer;
  return stream;
}

}  // namespace tk::test
