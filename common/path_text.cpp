// Conversion between UTF-8 paths and Windows' UTF-16 units.
#include "common/path_text.h"

#include <optional>

#include "common/utf16.h"

namespace tk {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code point at text[i] and its length in bytes; nothing for a byte that
// starts no well-formed character. Surrogates are accepted as code points.
std::optional<std::pair<char32_t, size_t>> DecodeAt(std::string_view text, size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
  if (length == 0 || length > text.size() - i) return std::nullopt;
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (next & 0x3F);
  }
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kSmallest[length] || c > 0x10FFFF) return std::nullopt;
  return std::pair{c, length};
}

}  // namespace

std::string PathFromUtf16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(out, c);  // a lone surrogate keeps its three-byte form
  }
  return out;
}

std::u16string PathToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto decoded = DecodeAt(text, i);
    const char32_t c = decoded ? decoded->first : kReplacement;
    i += decoded ? decoded->second : 1;
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

bool IsPathUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto decoded = DecodeAt(text, i);
    if (!decoded) return false;
    i += decoded->second;
  }
  return true;
}

}  // namespace tk
