// Byte patterns with wildcards, and the search that finds them in a window of a
// buffer; the unpackers read a packer's stub with them.
//
// A pattern text is a row of tokens that start every three characters (two
// characters and one separator, which is not read):
//   two hexadecimal digits (either case)  one literal byte;
//   "X" or "x" as first character          one wildcard byte, matched by anything;
//   "Z" or "z" as first character          the end of the pattern ("ZD" by custom).
// The end of the text also ends the pattern. The text is parsed once into a
// BytePattern; CompilePattern does it at compile time for fixed patterns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/byte_view.h"

namespace tk {

class BytePattern {
 public:
  // The longest pattern the unpackers need is 16 bytes; this leaves room.
  static constexpr size_t kMaxLength = 64;

  // The compiled form of `text`, or nothing when a token is neither two hex
  // digits, a wildcard nor the end, or the pattern is longer than kMaxLength.
  static constexpr std::optional<BytePattern> Parse(std::string_view text);

  constexpr size_t size() const { return length_; }
  constexpr bool IsWildcard(size_t index) const { return !literal_[index]; }
  constexpr uint8_t ByteAt(size_t index) const { return bytes_[index]; }

  // True when the pattern matches at `offset`; a pattern that would run past
  // the end of `buffer` does not match.
  bool MatchesAt(ByteView buffer, size_t offset) const;

 private:
  constexpr BytePattern() = default;

  static constexpr int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::array<uint8_t, kMaxLength> bytes_{};
  std::array<bool, kMaxLength> literal_{};
  size_t length_ = 0;
  // The first literal byte's index (the search anchors on it); length_ when
  // the pattern has no literal byte.
  size_t anchor_ = 0;

  friend std::optional<size_t> FindPattern(const BytePattern&, ByteView, size_t, size_t);
};

constexpr std::optional<BytePattern> BytePattern::Parse(std::string_view text) {
  BytePattern pattern;
  for (size_t pos = 0; pos < text.size(); pos += 3) {
    const char first = text[pos];
    if (first == 'Z' || first == 'z') break;
    if (pattern.length_ == kMaxLength) return std::nullopt;
    if (first == 'X' || first == 'x') {
      pattern.literal_[pattern.length_++] = false;
      continue;
    }
    if (pos + 1 >= text.size()) return std::nullopt;
    const int high = HexDigit(first);
    const int low = HexDigit(text[pos + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    pattern.bytes_[pattern.length_] = static_cast<uint8_t>(high * 16 + low);
    pattern.literal_[pattern.length_++] = true;
  }
  pattern.anchor_ = pattern.length_;
  for (size_t i = 0; i < pattern.length_; ++i) {
    if (pattern.literal_[i]) {
      pattern.anchor_ = i;
      break;
    }
  }
  return pattern;
}

// Compiles a fixed pattern text at compile time; a malformed text does not
// compile (value() of an empty optional is not a constant expression).
consteval BytePattern CompilePattern(std::string_view text) { return BytePattern::Parse(text).value(); }

// The first offset p with start <= p < end at which `pattern` matches inside
// `buffer`, or nothing. `end` beyond the buffer is taken as the buffer's end;
// candidates whose pattern bytes would run past the end of the buffer (not of
// the window) do not match.
std::optional<size_t> FindPattern(const BytePattern& pattern, ByteView buffer, size_t start, size_t end);

// The same for a pattern text parsed on the spot; a malformed text finds nothing.
std::optional<size_t> FindPattern(std::string_view pattern, ByteView buffer, size_t start, size_t end);

}  // namespace tk
