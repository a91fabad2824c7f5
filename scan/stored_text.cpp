// The form of the paths in the remembered files.
#include "scan/stored_text.h"

namespace tk {

std::string PathFromStoredCodePage(platform::TextCodec* codec, std::string_view text) {
  return codec != nullptr ? codec->PathFromSystemCodePage(text) : std::string(text);
}

std::optional<std::string> PathToStoredCodePage(platform::TextCodec* codec, std::string_view path) {
  return codec != nullptr ? codec->PathToSystemCodePage(path) : std::optional<std::string>(std::string(path));
}

}  // namespace tk
