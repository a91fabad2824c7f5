// Building the FSG-family memory image from the packed file, and turning the
// finished image back into the output file's bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "unpack/fsg/fsg_context.h"

namespace tk::fsg {

// Keeps the input's bytes after the highest section's raw data in
// ctx.overlay. Raw data that ends past the end of the input is an invalid
// file: the message is printed on standard output and the step fails.
FsgStatus SaveOverlay(FsgContext& ctx);

// The memory image of the input in ctx.buffer: zeroed, as long as the highest
// section's end rounded up to SectionAlignment, with the first
// SectionAlignment bytes of the input as headers and each section's first
// min(SizeOfRawData, VirtualSize) raw bytes at its VirtualAddress.
FsgResult<std::vector<uint8_t>> BuildFsgImage(const FsgContext& ctx);

// Points the image's headers at the unpacked program: its own entry point,
// every section at the file offset equal to its RVA.
FsgStatus FixFsgHeaders(FsgContext& ctx, const FsgStubState& stub);

// Appends the rebuilt import section (if any) to the image and grows
// SizeOfImage by its size.
FsgStatus AppendImportSection(FsgContext& ctx, FsgStubState& stub);

// The output: the image followed by the overlay. Consumes both.
FsgResult<std::vector<uint8_t>> JoinImageAndOverlay(FsgContext& ctx);

}  // namespace tk::fsg
