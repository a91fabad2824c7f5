// Worm files remembered from earlier runs, recognised again by exact size
// and checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "infect/byte_source.h"
#include "platform/file_system.h"

namespace tk {

// Parallel lists: entry i of both describes one remembered sample. Only the
// first min(sizes, checksums) entries count.
struct KnownSampleTable {
  std::vector<uint32_t> sizes;
  std::vector<uint32_t> checksums;  // Crc32 of the whole sample

  size_t count() const { return sizes.size() < checksums.size() ? sizes.size() : checksums.size(); }
  void Add(uint32_t size, uint32_t checksum) {
    sizes.push_back(size);
    checksums.push_back(checksum);
  }
  void Clear() {
    sizes.clear();
    checksums.clear();
  }
};

// 1 when the file's length and whole-file Crc32 equal one pair of the table.
// The contents are read (once) only when some entry has the file's length.
int MatchKnownSample(platform::FileSystem& fs, std::string_view path, const KnownSampleTable& table);
int MatchKnownSample(ByteSource& source, const KnownSampleTable& table);

}  // namespace tk
