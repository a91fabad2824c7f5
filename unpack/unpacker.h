// The interface every unpacker shares.
#pragma once

namespace tk {

namespace platform {
class FileSystem;
}

// An unpacker entry: reads the file at inputPath (never writing it) and, when
// it recognises its packer, writes the unpacked image to outputPath and
// returns 1; otherwise returns 0 without creating the output. Null paths
// give 0. Paths go through `files` like every file operation of the engine.
using UnpackerEntry = int (*)(platform::FileSystem& files, const char* inputPath, const char* outputPath);

}  // namespace tk
