// The standard reflected CRC-32 (IEEE 802.3 polynomial), table-driven.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_view.h"

namespace tk {

// Initial value all ones, final complement. A null buffer or a length of 0
// yields 0xFFFFFFFF, not the 0 of the plain algorithm: stored checksums of
// empty inputs were made that way.
uint32_t Crc32(const uint8_t* data, size_t length);
inline uint32_t Crc32(ByteView bytes) { return Crc32(bytes.data(), bytes.size()); }

}  // namespace tk
