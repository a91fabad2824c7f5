// Win32 realisation of the text conversion.
#include "platform/win32/win32_text_codec.h"

#include <windows.h>


namespace tk::platform::win32 {

// One character at a time, strictly: a byte that starts no character of the
// code page becomes the code page's default character (U+30FB), as Windows
// does without its strict flag. Converting strictly and replacing here gives
// that result on every system (Wine, for one, writes '?').
size_t Win32TextCodec::AnsiToUtf16(std::span<const uint8_t> ansi, std::span<char16_t> out) {
  constexpr char16_t kReplacement = 0x30FB;
  if (ansi.empty()) return 0;
  size_t written = 0;
  size_t pos = 0;
  while (pos < ansi.size()) {
    if (written == out.size()) return 0;  // the whole text must fit
    const bool lead = IsDBCSLeadByteEx(kCodePage, ansi[pos]) != 0 && pos + 1 < ansi.size();
    const int width = lead ? 2 : 1;
    wchar_t unit[2];
    int n = MultiByteToWideChar(kCodePage, MB_PRECOMPOSED | MB_ERR_INVALID_CHARS,
                                reinterpret_cast<const char*>(ansi.data() + pos), width, unit, 2);
    if (n != 1) {
      out[written++] = kReplacement;
      pos += 1;
      continue;
    }
    out[written++] = static_cast<char16_t>(unit[0]);
    pos += static_cast<size_t>(width);
  }
  return written;
}

}  // namespace tk::platform::win32
