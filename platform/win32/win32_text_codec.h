// Code page 936 to UTF-16 through MultiByteToWideChar.
#pragma once

#include "platform/text_codec.h"

namespace tk::platform::win32 {

// The signature texts are code page 936 whatever the system's own ANSI code
// page is, so the conversion names that code page rather than CP_ACP; on a
// Chinese system the two are the same.
class Win32TextCodec final : public TextCodec {
 public:
  static constexpr unsigned kCodePage = 936;
  size_t AnsiToUtf16(std::span<const uint8_t> ansi, std::span<char16_t> out) override;
  // Paths: the system's ANSI code page (CP_ACP), not 936.
  std::string PathFromSystemCodePage(std::string_view text) override;
  std::optional<std::string> PathToSystemCodePage(std::string_view path) override;
};

}  // namespace tk::platform::win32
