// The edge between the engine's UTF-8 paths and the wide Win32 calls.
#pragma once

#include <string>
#include <string_view>

namespace tk::platform::win32 {

// UTF-8 (as common/path_text.h keeps paths) to UTF-16 and back; every name
// the system lists comes back to the same units.
std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);

// A path longer than this many units goes to the wide calls in verbatim form.
// (CreateDirectory's limit; files reach MAX_PATH.)
inline constexpr size_t kLongestPlainPath = 247;

// The form in which a path goes to the wide calls. An absolute path that is
// long, or any absolute path when `verbatim` is set, is given in verbatim
// form ("\\?\C:\...", "\\?\UNC\server\share\..."), which has no MAX_PATH
// limit and takes each name as it stands; its '/' become '\'. Relative
// paths, device paths and paths already in verbatim form pass unchanged.
std::wstring Win32Path(std::string_view path, bool verbatim = false);

}  // namespace tk::platform::win32
