// The LZMA-stub unpacker's first look at a file's bytes.
#pragma once

#include "common/byte_view.h"

namespace tk {

// False only when UnpackLzmaStub would return 0 for a file holding exactly
// these bytes: the headers fail the checks the image is loaded under, the
// headers or the stub do not lie in the image, or the stub's first 139 bytes
// hold no literal-context code of the decoder (or one with too many literal
// bits). Reads the headers, the section table and the start of the stub
// where the image would hold them; copies nothing else and allocates nothing.
bool MayBeLzmaStub(ByteView file);

}  // namespace tk
