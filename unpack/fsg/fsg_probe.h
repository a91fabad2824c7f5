// The FSG-family unpacker's first look at a file's bytes.
#pragma once

#include "common/byte_view.h"

namespace tk {

// False only when UnpackFsg would return 0 for a file holding exactly these
// bytes without printing anything: the headers or the section layout fail
// the checks the memory image is built under, or no loader variant starts
// near the entry point. Reads the headers, the section table and the entry
// code where the image would hold them; copies nothing else and allocates
// nothing.
bool MayBeFsg(ByteView file);

}  // namespace tk
