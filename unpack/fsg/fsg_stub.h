// Recognising the FSG-family loader at the entry point, and unpacking the
// streams it names.
#pragma once

#include "unpack/fsg/fsg_context.h"

namespace tk::fsg {

// Reads the loader at the image's entry point: which variant it is, where its
// compressed streams lie and unpack to, where its import list lies and where
// the packed program's own entry point is. Reads only; the image is unchanged.
FsgResult<FsgStubState> RecognizeFsgStub(const FsgContext& ctx);

// Unpacks the streams one after another, each starting where the previous one
// ended, into the destinations in order.
FsgStatus DecompressFsgStreams(FsgContext& ctx, const FsgStubState& stub);

}  // namespace tk::fsg
