// The LZMA-stub unpacker entry.
#pragma once

#include "unpack/unpacker.h"

namespace tk {

int UnpackLzmaStub(platform::FileSystem& files, const char* inputPath, const char* outputPath);

}  // namespace tk
