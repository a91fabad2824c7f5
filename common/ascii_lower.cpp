// ASCII-only lower-casing and plain substring search.
#include "common/ascii_lower.h"

#include <algorithm>

#include "common/path_text.h"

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

void LowerAnsiInPlace(std::string& text) {
  // Most paths are plain ASCII, which holds no double-byte character: every
  // byte is then lowered on its own, in a loop the compiler vectorises.
  if (std::none_of(text.begin(), text.end(), [](char c) { return static_cast<uint8_t>(c) >= 0x80; })) {
    AsciiLowerInPlace(text);
    return;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<uint8_t>(text[i]);
    if (lead >= 0x81 && lead <= 0xFE && i + 1 < text.size()) {
      const auto trail = static_cast<uint8_t>(text[i + 1]);
      if (trail >= 0x40 && trail <= 0xFE && trail != 0x7F) {
        ++i;  // the trail byte belongs to the character
        continue;
      }
    }
    text[i] = AsciiLower(text[i]);
  }
}

void LowerPathInPlace(std::string& text) {
  if (IsPathUtf8(text)) {
    AsciiLowerInPlace(text);
  } else {
    LowerAnsiInPlace(text);
  }
}

size_t FindBytes(std::string_view haystack, std::string_view needle, size_t from) {
  if (from > haystack.size()) return std::string_view::npos;
  return haystack.find(needle, from);
}

}  // namespace tk
