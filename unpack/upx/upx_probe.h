// The UPX-family unpacker's first look at a file's bytes.
#pragma once

#include "common/byte_view.h"

namespace tk {

// False only when UnpackUpx would return 0 for a file holding exactly these
// bytes without printing anything: the headers or the section layout fail
// the checks the memory image is built under, or the first instructions at
// the entry point name the compressed data in neither known way. Reads the
// headers, the section table and the entry window where the image would
// hold them; copies nothing else and allocates nothing.
bool MayBeUpx(ByteView file);

}  // namespace tk
