// Text that JSON cannot carry as it stands, kept as its exact bytes.
//
// Names from a disk need not be UTF-8: a Latin-1 name from a FAT stick
// passes on Linux as its bytes, and a Windows name may hold a lone surrogate.
// A JSON writer puts U+FFFD in place of such bytes, which names another file.
// Such a text travels as its readable form and, beside it, its exact bytes in
// base64 (RFC 4648, with padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tk {

std::string Base64(std::string_view bytes);
// The bytes of base64 text; nothing when it is not base64 (wrong length,
// another character, padding out of place).
std::optional<std::string> FromBase64(std::string_view text);

// The base64 of `text` when it is not well-formed UTF-8 (what a JSON writer
// would replace); nothing when the text stands as it is.
std::optional<std::string> ExactBytesField(std::string_view text);

}  // namespace tk
