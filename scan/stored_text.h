// The form of the paths in the files a scan remembers from run to run.
//
// A file that begins with the UTF-8 byte-order mark holds its paths in
// UTF-8. Any other was written in the system's code page, as every earlier
// version wrote it, and its paths are converted when read. A file is written
// in the code page while the code page can spell every path in it, so that
// it stays as earlier versions wrote it, and in UTF-8 with the mark once a
// path needs more (a name in a script the code page does not have).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/text_codec.h"

namespace tk {

inline constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// Without a codec (a host whose names are bytes) paths pass unchanged.
std::string PathFromStoredCodePage(platform::TextCodec* codec, std::string_view text);
std::optional<std::string> PathToStoredCodePage(platform::TextCodec* codec, std::string_view path);

}  // namespace tk
