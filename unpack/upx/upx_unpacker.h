// The UPX-family unpacker entry.
#pragma once

#include "unpack/unpacker.h"

namespace tk {

int UnpackUpx(platform::FileSystem& files, const char* inputPath, const char* outputPath);

}  // namespace tk
