// Cheap tests on the PE header block and a little code or data it points
// to, each giving 1 for one fixed layout trait of the worm and 0 otherwise or
// on any failure. None checks "MZ" or the PE signature.
#pragma once

#include <string_view>

#include "infect/byte_source.h"
#include "platform/file_system.h"

namespace tk {

// The first three section names end in '0', '1', '2' at the position where
// the first name ends, the first name does not start with "upx" (any case),
// and the entry code does not open like an ordinary function.
int HasNumberedSections(platform::FileSystem& fs, std::string_view path);
int HasNumberedSections(ByteSource& source);

// Three sections, the first without raw data, the entry point strictly inside
// the second, and entry code of one fixed stub shape.
int HasPackerStubEntry(platform::FileSystem& fs, std::string_view path);
int HasPackerStubEntry(ByteSource& source);

// The section that holds the entry point is named ".vmp" plus a digit, or
// ".Myb" plus a byte of 0x72 or more (case-sensitive).
int HasProtectorSection(platform::FileSystem& fs, std::string_view path);
int HasProtectorSection(ByteSource& source);

// Exactly the sections ".text", ".data", ".idata", ".rsrc" (by prefix), and at
// the end of the last one's raw data an archive whose four-byte signature has
// been altered while the rest of its marker and its main header are intact.
int HasDisguisedArchive(platform::FileSystem& fs, std::string_view path);
int HasDisguisedArchive(ByteSource& source);

}  // namespace tk
