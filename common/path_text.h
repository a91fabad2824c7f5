// Paths as the program keeps them (UTF-8) and as Windows names them (UTF-16).
//
// A Windows name is a sequence of 16-bit units that need not be valid UTF-16:
// a lone surrogate is allowed in a file name. Such a unit is kept in the
// UTF-8 text as its own three-byte form (the generalised UTF-8 also known as
// WTF-8), so every name the system lists converts back to the very units it
// came from, and the file can be opened again.
#pragma once

#include <string>
#include <string_view>

namespace tk {

std::string PathFromUtf16(std::u16string_view units);

// The units of a UTF-8 path. A byte that starts no character becomes U+FFFD,
// which names no file the program listed.
std::u16string PathToUtf16(std::string_view text);

// True when every byte belongs to a well-formed UTF-8 character (the
// three-byte forms of lone surrogates included, as PathFromUtf16 writes them).
bool IsPathUtf8(std::string_view text);

}  // namespace tk
