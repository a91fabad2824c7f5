/*
 * Converts between UTF-16 LE byte strings and UTF-8 by way of code points. Utf16LeToUtf8 pairs
 * surrogates and encodes each code point with AppendUtf8. Utf8ToUtf16Le first validates the whole
 * text with Utf8CodePoints, then splits code points above U+FFFF into surrogate pairs. Each
 * direction returns nothing rather than writing a replacement character.
 */
#include "common/utf16.h"

namespace tk {

// The byte count comes from the value alone, with no range or surrogate check, so a lone surrogate
// gets its three-byte form; U+1F600 becomes F0 9F 98 80.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::optional<std::string> Utf16LeToUtf8(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  auto unit = [&](size_t i) {
    // Units are little-endian, low byte first: the bytes 3D D8 give the unit 0xD83D.
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  };
  std::string out;
  out.reserve(bytes.size() / 2);
  const size_t units = bytes.size() / 2;
  for (size_t i = 0; i < units; ++i) {
    char32_t c = unit(i);
    // A low surrogate reached here has no high surrogate before it, so it is refused.
    if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units) return std::nullopt;
      char32_t low = unit(i + 1);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // For D83D followed by DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; i then skips the low
      // unit.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::optional<std::u32string> Utf8CodePoints(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte sets the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4; a
    // continuation byte or F8 and above gives 0 and is refused.
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    if (length == 0 || length > text.size() - i) return std::nullopt;
    // 0x7F >> length keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF do not come back
    // as the same bytes.
    constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // For example, C0 80 decodes to 0, below the 0x80 smallest for two bytes.
    if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out += c;
    i += length;
  }
  return out;
}

std::optional<std::string> Utf8ToUtf16Le(std::string_view text) {
  auto points = Utf8CodePoints(text);
  if (!points) return std::nullopt;
  std::string out;
  out.reserve(points->size() * 2);
  auto put = [&](char32_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
  };
  for (char32_t c : *points) {
    if (c >= 0x10000) {
      // U+1F600 minus 0x10000 is 0xF600, which splits into D83D and DE00.
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put(c);
    }
  }
  return out;
}

}  // namespace tk
