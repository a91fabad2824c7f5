// Recognising the FSG-family loader at the entry point, and unpacking the
// streams it names.
#pragma once

#include <cstddef>
#include <optional>

#include "common/byte_view.h"
#include "unpack/fsg/fsg_context.h"

namespace tk::fsg {

// The loader code that must lie in the image from the entry point, and the
// window of start positions its first instructions are searched in.
inline constexpr size_t kEntryCodeSize = 0xE0;
inline constexpr size_t kLoaderWindow = 0x50;

struct FsgLoaderMatch {
  int variant = 0;
  size_t offset = 0;  // where the loader's first instructions start
};

// The first of the loader variants, in their fixed order, whose first
// instructions start in [entryCode, entryCode + kLoaderWindow) of `image`.
std::optional<FsgLoaderMatch> FindFsgLoader(ByteView image, size_t entryCode);

// Reads the loader at the image's entry point: which variant it is, where its
// compressed streams lie and unpack to, where its import list lies and where
// the packed program's own entry point is. Reads only; the image is unchanged.
FsgResult<FsgStubState> RecognizeFsgStub(const FsgContext& ctx);

// Unpacks the streams one after another, each starting where the previous one
// ended, into the destinations in order.
FsgStatus DecompressFsgStreams(FsgContext& ctx, const FsgStubState& stub);

}  // namespace tk::fsg
