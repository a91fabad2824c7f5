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

// Lowers A to Z in a path or other text of the double-byte code page (936):
// a lead byte 0x81 to 0xFE and the trail byte after it (0x40 to 0xFE, which
// takes in the letters) form one character and both stay as they are. On
// UTF-8 text, whose multi-byte characters hold no ASCII byte, a trail taken
// this way is only ever a letter right after such a character; the names the
// dispatch looks for all begin with ".", "\" or ":", so its tests see the
// same text either way.
void LowerAnsiInPlace(std::string& text);

// Lowers A to Z in a path as the engine keeps it. Paths are UTF-8, whose
// multi-byte characters hold no ASCII byte, so every ASCII letter is lowered
// (a letter right after such a character included). A name that is not UTF-8
// (bytes of a Linux name written in code page 936) is lowered as
// LowerAnsiInPlace does, keeping its trail bytes.
void LowerPathInPlace(std::string& text);

// Position of the first occurrence of `needle` in `haystack` at or after `from`,
// or npos. A plain byte search, like strstr on a copy.
size_t FindBytes(std::string_view haystack, std::string_view needle, size_t from = 0);

}  // namespace tk
