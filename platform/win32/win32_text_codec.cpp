// Win32 realisation of the text conversion.
#include "platform/win32/win32_text_codec.h"

#include <windows.h>

#include <climits>

namespace tk::platform::win32 {

size_t Win32TextCodec::AnsiToUtf16(std::span<const uint8_t> ansi, std::span<char16_t> out) {
  if (ansi.empty() || out.empty() || ansi.size() > INT_MAX) return 0;
  const int outCount = out.size() > INT_MAX ? INT_MAX : static_cast<int>(out.size());
  // Without MB_ERR_INVALID_CHARS an undefined byte becomes the code page's
  // default character; a text that does not fit fails as a whole.
  int written = MultiByteToWideChar(kCodePage, MB_PRECOMPOSED, reinterpret_cast<const char*>(ansi.data()),
                                    static_cast<int>(ansi.size()), reinterpret_cast<wchar_t*>(out.data()), outCount);
  return written > 0 ? static_cast<size_t>(written) : 0;
}

}  // namespace tk::platform::win32
