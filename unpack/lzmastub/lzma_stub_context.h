// The per-call copies of an LZMA-stub image's headers and entry code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/byte_view.h"

namespace tk {

inline constexpr size_t kStubCopySize = 1024;

// The NT headers (1024 image bytes at e_lfanew) and the stub (1024 image
// bytes at the entry point), copied once per call; the recognition and the
// parameter routines read them instead of the image.
struct LzmaStubContext {
  std::array<uint8_t, kStubCopySize> headers{};
  std::array<uint8_t, kStubCopySize> entryCode{};
  uint32_t imageBase = 0;   // u32 at 0x34 of the headers
  uint32_t entryPoint = 0;  // u32 at 0x28 of the headers: AddressOfEntryPoint

  ByteView EntryCode() const { return ByteView(entryCode.data(), entryCode.size()); }

  // Fixed offsets into the stub copy; the bound is checked when compiling.
  template <size_t kOffset>
  uint8_t E8() const {
    static_assert(kOffset < kStubCopySize);
    return entryCode[kOffset];
  }
  template <size_t kOffset>
  uint32_t E32() const {
    static_assert(kOffset + 4 <= kStubCopySize);
    return static_cast<uint32_t>(entryCode[kOffset]) | (static_cast<uint32_t>(entryCode[kOffset + 1]) << 8) |
           (static_cast<uint32_t>(entryCode[kOffset + 2]) << 16) |
           (static_cast<uint32_t>(entryCode[kOffset + 3]) << 24);
  }
};

}  // namespace tk
