// An aPLib encoder for tests and benchmarks: an item writer for hand-built
// streams and a small greedy compressor on top of it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tk::test {

// Writes the items of one stream in the order the decoder reads them. It keeps
// the decoder's view of "last offset" and "last item was a match", which the
// long-match and repeat encodings depend on.
class AplibWriter {
 public:
  enum class Item { kLiteral, kShortMatch, kLongMatch, kRepeatMatch, kNibbleMatch, kCount };

  // A stream starts with one plain byte.
  explicit AplibWriter(uint8_t firstByte);

  void Literal(uint8_t byte);
  // 110: offset 1..127, length 2 or 3.
  void ShortMatch(uint32_t offset, uint32_t length);
  // 10 with an explicit offset; the length must exceed the offset's length
  // bonus by at least 2 (see AplibLengthBonus).
  void LongMatch(uint32_t offset, uint32_t length);
  // 10 with gamma 2 right after a literal or nibble item: the last offset again.
  void RepeatMatch(uint32_t length);
  // 111: one byte from offset 1..15, or a zero byte for offset 0.
  void NibbleMatch(uint32_t offset);
  // The end mark; returns the stream.
  std::vector<uint8_t> Finish();

  // Raw pieces for damaged streams.
  void Bit(uint32_t bit);
  void Gamma(uint32_t value);  // value >= 2
  void Byte(uint8_t byte) { out_.push_back(byte); }

  bool lastWasMatch() const { return lastWasMatch_; }
  uint32_t lastOffset() const { return lastOffset_; }
  size_t count(Item item) const { return counts_[static_cast<size_t>(item)]; }
  size_t size() const { return out_.size(); }

 private:
  std::vector<uint8_t> out_;
  size_t tagPos_ = 0;
  int bitsLeft_ = 0;
  bool lastWasMatch_ = false;
  uint32_t lastOffset_ = 0;
  std::array<size_t, static_cast<size_t>(Item::kCount)> counts_{};
};

// How many bytes the decoder adds to a long match's coded length.
uint32_t AplibLengthBonus(uint32_t offset);

// Greedy compression of `data` (not empty) into one stream. When `writerOut`
// is given it receives the item counts.
std::vector<uint8_t> CompressAplib(std::span<const uint8_t> data, AplibWriter* writerOut = nullptr);

}  // namespace tk::test
