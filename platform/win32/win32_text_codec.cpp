// Win32 realisation of the text conversion.
#include "platform/win32/win32_text_codec.h"

#include <windows.h>

#include "platform/win32/wide_path.h"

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

std::string Win32TextCodec::PathFromSystemCodePage(std::string_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int units = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
  if (units <= 0) return {};
  std::wstring wide(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), length, wide.data(), units);
  return Utf8FromWide(wide);
}

// No best-fit letters: a name the code page cannot spell exactly has no form
// in it (a best-fit 'a' for 'ä' would name another file).
std::optional<std::string> Win32TextCodec::PathToSystemCodePage(std::string_view path) {
  if (path.empty()) return std::string();
  const std::wstring wide = WideFromUtf8(path);
  const int units = static_cast<int>(wide.size());
  BOOL lost = FALSE;
  const int bytes = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), units, nullptr, 0, nullptr, &lost);
  if (bytes <= 0 || lost) return std::nullopt;
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), units, out.data(), bytes, nullptr, &lost);
  if (lost || PathFromSystemCodePage(out) != path) return std::nullopt;
  return out;
}

}  // namespace tk::platform::win32
