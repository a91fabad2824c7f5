// The trailer that an infection leaves behind the host image: a NUL byte and
// a five-letter marker word in any letter case, in the last 512 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/byte_view.h"
#include "platform/file_system.h"

namespace tk {

// Bytes a caller must hand to FindTrailerStart: the 512-byte search window
// and the byte before it.
inline constexpr size_t kTrailerWindow = 512;
inline constexpr size_t kTrailerTailBytes = kTrailerWindow + 1;

// Searches the last 512 bytes of `fileEnd` (the whole file or at least its
// last 513 bytes) and returns the offset within `fileEnd` of the marker's NUL
// byte. The marker's first letter may stand at window positions 0 to 503;
// the first hit from the front wins. A marker needs its NUL byte: at window
// position 0 that is the byte before the window, so in a file of 512 bytes or
// fewer a marker at the very start does not count.
std::optional<size_t> FindTrailerStart(ByteView fileEnd);

// The file offset of the marker's NUL byte in a file, or nothing when the
// file carries no marker or cannot be read.
std::optional<uint64_t> TrailerOffset(platform::FileSystem& fs, std::string_view path);

// 1 when the file ends with the marker as above; 0 when it does not or the
// file cannot be read.
int HasTrailerMarker(platform::FileSystem& fs, std::string_view path);

// Cuts the file just before the marker's NUL byte when it carries the marker;
// otherwise, or when the file cannot be opened, leaves it unchanged. Always 1.
int TrimTrailer(platform::FileSystem& fs, std::string_view path);

// As TrimTrailer, for a caller that must know the cut took: false when the
// file carries the marker and cannot be cut, true otherwise. A file that
// cannot be read is left as it is, as TrimTrailer leaves it (true): a
// report-only run answers writes to new files that it never makes readable.
bool CutTrailer(platform::FileSystem& fs, std::string_view path);

}  // namespace tk
