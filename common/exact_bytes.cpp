// Base64 for the exact bytes of names that are not UTF-8.
#include "common/exact_bytes.h"

#include <cstdint>

#include "common/utf16.h"

namespace tk {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Only the 64 alphabet characters map to values; '=' and every other character give -1, so padding
// outside the tail is refused.
int ValueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // The last group may hold one or two bytes; the missing ones shift in as zero bits.
    const size_t count = bytes.size() - i < 3 ? bytes.size() - i : 3;
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < count ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (size_t k = 0; k < 4; ++k) {
      // A group of count bytes yields count + 1 characters and '=' for the rest; one byte 0x4D
      // gives group 0x4D0000 and "TQ==".
      text += k <= count ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return text;
}

std::optional<std::string> FromBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding only at the end: "xx==" or "xxx=".
    size_t padding = 0;
    // Only the last group may be padded; in "x=y=" the '=' at position 1 is not counted as padding
    // and then fails ValueOf.
    if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      // Padded positions add zero bits, and the loop below emits only 3 - padding bytes.
      const int value = k >= 4 - padding ? 0 : ValueOf(text[i + k]);
      if (value < 0) return std::nullopt;
      group = (group << 6) | static_cast<uint32_t>(value);
    }
    for (size_t k = 0; k < 3 - padding; ++k) bytes += static_cast<char>((group >> (16 - 8 * k)) & 0xFF);
  }
  return bytes;
}

std::optional<std::string> ExactBytesField(std::string_view text) {
  // Utf8CodePoints also refuses UTF-8 forms of surrogates, so such text gets its base64 as well.
  if (Utf8CodePoints(text)) return std::nullopt;
  return Base64(text);
}

}  // namespace tk
