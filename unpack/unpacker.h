// The interface every unpacker shares.
#pragma once

#include <cstdint>

#include "common/byte_view.h"

namespace tk {

// What one file offered for unpacking may cost. Every unpacker refuses a
// declared image larger than kMaxUnpackedImageSize (the files offered on the
// scan's path are at most 192 KiB; a real program of these families unpacks
// to a few MiB), and the sections it appends are bounded by their own limits,
// so an unpacked file is at most kMaxUnpackedFileSize: the most the scan
// reads back for matching. With the unpacker's own working copies, one file
// takes at most about 200 MiB at any moment. An allocation that fails
// anyway ends that unpacking (0), never the process.
inline constexpr uint32_t kMaxUnpackedImageSize = 64u << 20;
inline constexpr uint64_t kMaxUnpackedFileSize = 128u << 20;

namespace platform {
class FileSystem;
}

// An unpacker entry: reads the file at inputPath (never writing it) and, when
// it recognises its packer, writes the unpacked image to outputPath and
// returns 1; otherwise returns 0 without creating the output. Null paths
// give 0. Paths go through `files` like every file operation of the engine.
using UnpackerEntry = int (*)(platform::FileSystem& files, const char* inputPath, const char* outputPath);

// An unpacker's first look at the bytes of a file offered to it: false only
// when its entry would return 0 for a file holding exactly these bytes and
// print nothing, so that the entry need not read the file, copy it or lay
// out its image. It reads the headers, the section table and a few bytes of
// entry code in place and allocates nothing; true says only "maybe".
using UnpackerProbe = bool (*)(ByteView file);

}  // namespace tk
