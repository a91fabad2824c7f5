// The unpackers in the order a file is offered to them, and the dispatcher
// that walks them.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "unpack/fsg/fsg_unpacker.h"
#include "unpack/lzmastub/lzma_stub_unpacker.h"
#include "unpack/unpacker.h"
#include "unpack/upx/upx_unpacker.h"

namespace tk {

inline constexpr size_t kUnpackerSlotCount = 4;

// The order is behaviour: a file that one family recognises is never offered
// to the families after it. The last slot is empty and is skipped.
inline constexpr std::array<UnpackerEntry, kUnpackerSlotCount> UnpackerTable = {
    &UnpackLzmaStub,  // a stub that decodes LZMA and reverses a call/jump filter
    &UnpackUpx,       // NRV2B, NRV2D and NRV2E stubs
    &UnpackFsg,
    nullptr,
};

// Offers the file to each entry of `table` in order until one returns 1
// (it wrote the unpacked image to outputPath); returns 1 then, else 0. Null
// paths give 0 without any entry being called. Nothing is done between two
// attempts.
int RunUnpackers(std::span<const UnpackerEntry> table, platform::FileSystem& files, const char* inputPath,
                 const char* outputPath);

// RunUnpackers over UnpackerTable.
int RunUnpackers(platform::FileSystem& files, const char* inputPath, const char* outputPath);

}  // namespace tk
