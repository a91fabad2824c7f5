// ASCII-only lower-casing: A to Z are lowered, every other byte (including the
// bytes of double-byte characters) is left as it is.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tk {

constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr uint8_t AsciiLower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

std::string AsciiLowerCopy(std::string_view text);
void AsciiLowerInPlace(std::span<uint8_t> bytes);
void AsciiLowerInPlace(std::string& text);

// Position of the first occurrence of `needle` in `haystack` at or after `from`,
// or npos. A plain byte search, like strstr on a copy.
size_t FindBytes(std::string_view haystack, std::string_view needle, size_t from = 0);

}  // namespace tk
