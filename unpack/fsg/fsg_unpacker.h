// The FSG-family unpacker entry.
#pragma once

#include "unpack/unpacker.h"

namespace tk {

int UnpackFsg(platform::FileSystem& files, const char* inputPath, const char* outputPath);

}  // namespace tk
