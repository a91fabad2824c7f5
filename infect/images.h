// Executable images stored back to back in one file (an infected file holds
// the worm's image in front of its host's), and copying one of them out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "infect/byte_source.h"
#include "platform/file_system.h"

namespace tk {

// Parallel lists: entry i is the offset and size in bytes of the i-th image
// in file order. Entry 0, when present, has offset 0; the last image owns the
// rest of the file, trailer and unrecognised data included.
struct ImageList {
  std::vector<int64_t> offsets;
  std::vector<int64_t> sizes;

  size_t count() const { return offsets.size(); }
  void Clear() {
    offsets.clear();
    sizes.clear();
  }
};

// Splits a file into the images stored in it and returns their count (0 when
// the file cannot be read, is empty or does not begin with a usable image).
// Reads only headers: two bytes at each expected start, at most one 768-byte
// window to find a displaced start, and the PE header block of each image.
// Every recorded image starts after the previous one, so the chain always ends.
int FindImages(platform::FileSystem& fs, std::string_view path, ImageList& images);
int FindImages(ByteSource& source, ImageList& images);

// Copies `size` bytes at `offset` of `source` into `target`, created or
// truncated. 1 on success; 0 when either file cannot be opened, the offset is
// negative, or the range cannot be read or written whole (a short copy is
// removed rather than left looking like a whole image). A size of 0 or less
// makes an empty target and gives 1.
int ExtractImage(platform::FileSystem& fs, std::string_view source, int64_t offset, int64_t size,
                 std::string_view target);

}  // namespace tk
