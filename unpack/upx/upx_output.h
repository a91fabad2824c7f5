// Writing the unpacked file: the image (every section at the file offset equal
// to its RVA), then the appended "Myidata" and "MyReloc" sections, then the
// input's overlay.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "common/byte_view.h"
#include "unpack/upx/upx_context.h"

namespace tk::platform {
class FileSystem;
}

namespace tk::upx {

// Marks the headers for the written layout (FileAlignment and SizeOfHeaders
// of one page) and returns the pieces of the file in order: the first
// imageSize image bytes, the import section, the relocation section and the
// overlay (each possibly empty).
std::array<ByteView, 4> PrepareUnpackedFile(UpxContext& context);

// The whole file as PrepareUnpackedFile lays it out.
std::vector<uint8_t> UnpackedFileBytes(UpxContext& context);

// Creates (or truncates) the output and writes the pieces. Fails when the
// file cannot be created or a write comes up short; a short file is removed.
UpxStatus WriteUnpackedFile(platform::FileSystem& files, UpxContext& context, std::string_view outputPath);

}  // namespace tk::upx
