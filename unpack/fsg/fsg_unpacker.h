// The FSG-family unpacker entry, and the buffer-level pipeline behind it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "unpack/fsg/fsg_context.h"
#include "unpack/unpacker.h"

namespace tk {

// Reads inputPath and, when an FSG-family loader sits at its entry point,
// writes the unpacked image followed by the input's overlay to outputPath
// and returns 1; otherwise returns 0 without creating the output. An
// existing output file is truncated first. A short write also gives 0 and
// leaves what was written.
int UnpackFsg(platform::FileSystem& files, const char* inputPath, const char* outputPath);

namespace fsg {

// The paths UnpackFsg accepts are at most this long (the Windows limit of
// 260 including the terminator). Longer ones are refused, not cut: a cut path
// names another file.
constexpr size_t kMaxPathLength = 259;

// The whole unpacking on bytes: the memory image (headers, every section at
// the file offset equal to its RVA, the rebuilt import section last) followed
// by the overlay. Consumes the input.
FsgResult<std::vector<uint8_t>> UnpackFsgBuffer(std::vector<uint8_t> input);

}  // namespace fsg
}  // namespace tk
