// Conversions between UTF-16 LE bytes and UTF-8 text that refuse anything
// they could not turn back into the same bytes (a lone surrogate, an odd
// byte count, a malformed UTF-8 sequence).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tk {

// UTF-16 LE bytes (no byte-order mark) to UTF-8.
std::optional<std::string> Utf16LeToUtf8(std::string_view bytes);
// UTF-8 text to UTF-16 LE bytes (no byte-order mark).
std::optional<std::string> Utf8ToUtf16Le(std::string_view text);
// The code points of UTF-8 text; nothing when it is malformed.
std::optional<std::u32string> Utf8CodePoints(std::string_view text);
void AppendUtf8(std::string& out, char32_t codePoint);

}  // namespace tk
