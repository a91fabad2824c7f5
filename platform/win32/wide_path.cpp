// UTF-8 paths to and from the wide Win32 calls.
#include "platform/win32/wide_path.h"

#include <algorithm>

#include "common/path_text.h"

namespace tk::platform::win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows' wide characters are UTF-16 units");

// Units pass one to one, since the assertion above holds wchar_t and char16_t to one size.
std::wstring WideFromUtf8(std::string_view text) {
  const std::u16string units = PathToUtf16(text);
  return std::wstring(units.begin(), units.end());
}

std::string Utf8FromWide(std::wstring_view text) {
  const std::u16string units(text.begin(), text.end());
  return PathFromUtf16(units);
}

// Example: "C:/a/b" with `verbatim` set becomes "\\?\C:\a\b", and "//srv/share/x" becomes
// "\\?\UNC\srv\share\x", its two leading separators dropped.
std::wstring Win32Path(std::string_view path, bool verbatim) {
  std::wstring wide = WideFromUtf8(path);
  auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  const bool onDrive = wide.size() >= 3 && wide[1] == L':' && separator(wide[2]) &&
                       ((wide[0] >= L'A' && wide[0] <= L'Z') || (wide[0] >= L'a' && wide[0] <= L'z'));
  // A third character of '?' or '.' marks a path already in verbatim or device form, which passes
  // unchanged.
  const bool network = wide.size() >= 3 && separator(wide[0]) && separator(wide[1]) && wide[2] != L'?' &&
                       wide[2] != L'.';
  if (!(onDrive || network) || !(verbatim || wide.size() > kLongestPlainPath)) return wide;
  // The verbatim form takes names as they stand, so '/' becomes '\' before the prefix goes on.
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  if (onDrive) return L"\\\\?\\" + wide;
  return L"\\\\?\\UNC\\" + wide.substr(2);
}

}  // namespace tk::platform::win32
