// The UPX-family unpacking of one file held in memory, from the packed bytes
// to the pieces of the unpacked file; the entry adds only the file I/O.
#pragma once

#include "common/byte_view.h"
#include "unpack/upx/upx_context.h"

namespace tk::upx {

struct UpxUnpacked {
  UpxContext context;
  UpxStubState stub;
};

// Builds the memory image, locates and decompresses the packed program,
// undoes the call filter, recovers the entry point, rewrites the section
// table and rebuilds imports and relocations (each of the last two only when
// it can be; its failure leaves the unpacking going on without it).
Result<UpxUnpacked, UpxError> UnpackUpxImage(ByteView input);

}  // namespace tk::upx
