// Texts for the wide-character user interface. The program's own texts are
// code page 936 whatever the system's ANSI code page is; paths and other
// texts from the engine are UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tk::app {

// The UTF-16 form of a text the engine or the update reports: one of the
// program's own texts is converted from code page 936, anything else (a
// path) from UTF-8, so the list shows a name in any script as it is. Null
// gives an empty text.
std::wstring UiText(const char* text);

// UTF-16 to UTF-8 and back (the log, the safety layer's messages).
std::string Utf8(std::wstring_view wide);
std::wstring WideFromUtf8(std::string_view utf8);

}  // namespace tk::app
