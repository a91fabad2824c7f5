// Rebuilding the import table of an FSG-packed program as a new section.
#pragma once

#include <cstdint>

#include "unpack/fsg/fsg_context.h"

namespace tk::fsg {

// The largest import section we build. Real ones are a few KiB; the limit
// keeps a hostile list (many entries naming one long string) from costing
// time and memory without bound.
constexpr uint32_t kMaxImportSectionSize = 16u << 20;
static_assert(uint64_t{kMaxImageSize} + kMaxImportSectionSize <= kMaxUnpackedFileSize);

// Reads the loader's import list at stub.importData, fills each import address
// table the way an unloaded file holds it (hint/name references or ordinals),
// builds the "Myidata" section (descriptors, library names, hint/name entries)
// into stub.importSection, adds its section header and points the import data
// directory at it. The section's bytes are appended to the image afterwards.
FsgStatus RebuildFsgImports(FsgContext& ctx, FsgStubState& stub);

}  // namespace tk::fsg
