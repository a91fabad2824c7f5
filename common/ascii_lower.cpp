// ASCII-only lower-casing and plain substring search.
#include "common/ascii_lower.h"

#include <algorithm>

namespace tk {

std::string AsciiLowerCopy(std::string_view text) {
  std::string out(text);
  AsciiLowerInPlace(out);
  return out;
}

void AsciiLowerInPlace(std::span<uint8_t> bytes) {
  for (uint8_t& b : bytes) b = AsciiLower(b);
}

void AsciiLowerInPlace(std::string& text) {
  for (char& c : text) c = AsciiLower(c);
}

size_t FindBytes(std::string_view haystack, std::string_view needle, size_t from) {
  if (from > haystack.size()) return std::string_view::npos;
  return haystack.find(needle, from);
}

}  // namespace tk
