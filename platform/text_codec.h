// Conversion of ANSI text (the system's double-byte code page; code page 936
// where the platform has none) to UTF-16, for the UTF-16 forms of signature
// texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tk::platform {

class TextCodec {
 public:
  virtual ~TextCodec() = default;
  // Converts `ansi` into UTF-16 units in `out` and returns how many were
  // written; 0 means failure (empty input, or `out` too small for the whole
  // text). A byte sequence the code page does not define becomes one
  // replacement unit per undecodable byte, as the system conversion does
  // without its strict flag, so a text never fails for its contents alone.
  virtual size_t AnsiToUtf16(std::span<const uint8_t> ansi, std::span<char16_t> out) = 0;

  // Paths are UTF-8 inside the program. The files it remembers from run to
  // run were written by earlier versions in the system's own code page (the
  // ANSI code page on Windows; on other systems names are bytes and pass
  // unchanged). A path in that form as UTF-8:
  virtual std::string PathFromSystemCodePage(std::string_view text) { return std::string(text); }
  // and back; nothing when the code page cannot spell the path.
  virtual std::optional<std::string> PathToSystemCodePage(std::string_view path) { return std::string(path); }
};

}  // namespace tk::platform
