// CRC-32 through zlib's crc32, which is the same checksum (reflected
// 0xEDB88320, initial value all ones, final complement) computed several
// bytes at a step: three to four times the speed of a table walked a byte or
// four at a time, and the known-sample test checksums whole files.
#include "common/crc32.h"

#include <zlib.h>

#include <algorithm>

namespace tk {

uint32_t Crc32(const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) return 0xFFFFFFFFu;
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt: longer buffers go in pieces.
  constexpr size_t kPiece = size_t{1} << 30;
  for (size_t at = 0; at < length; at += kPiece) {
    crc = crc32(crc, data + at, static_cast<uInt>(std::min(kPiece, length - at)));
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace tk
