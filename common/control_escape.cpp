// Control characters written out as escapes.
#include "common/control_escape.h"

#include <cstdint>

namespace tk {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, const char* prefix, uint8_t byte) {
  out += prefix;
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

bool IsContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 character at the start of `text`
// (lone surrogates' three-byte forms included, as Windows names may hold
// them); 0 when none starts there.
size_t CharacterLength(std::string_view text) {
  const auto at = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = at(0);
  size_t length = 0;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;  // the range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || at(1) < low || at(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!IsContinuation(at(i))) return 0;
  }
  return length;
}

bool IsC1(std::string_view character) {
  return character.size() == 2 && static_cast<uint8_t>(character[0]) == 0xC2 &&
         static_cast<uint8_t>(character[1]) <= 0x9F;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const uint8_t byte = static_cast<uint8_t>(text[0]);
    const size_t length = CharacterLength(text);
    if (length == 0) {
      AppendEscape(out, "\\x", byte);
      text.remove_prefix(1);
      continue;
    }
    const std::string_view character = text.substr(0, length);
    // A tab stays: lines use it between their fields, and it moves the
    // cursor only forward, never over what was written.
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      AppendEscape(out, "\\x", byte);
    } else if (IsC1(character)) {
      AppendEscape(out, "\\u00", static_cast<uint8_t>(character[1]));
    } else {
      out += character;
    }
    text.remove_prefix(length);
  }
  return out;
}

std::string EscapeC1InJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    const uint8_t byte = static_cast<uint8_t>(json[i]);
    if (byte == 0xC2 && i + 1 < json.size() && static_cast<uint8_t>(json[i + 1]) >= 0x80 &&
        static_cast<uint8_t>(json[i + 1]) <= 0x9F) {
      AppendEscape(out, "\\u00", static_cast<uint8_t>(json[++i]));
    } else {
      out += json[i];
    }
  }
  return out;
}

}  // namespace tk
