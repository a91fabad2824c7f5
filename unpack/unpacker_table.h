// The unpackers in the order a file is offered to them, and the dispatcher
// that walks them.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "common/byte_view.h"
#include "unpack/fsg/fsg_probe.h"
#include "unpack/fsg/fsg_unpacker.h"
#include "unpack/lzmastub/lzma_stub_probe.h"
#include "unpack/lzmastub/lzma_stub_unpacker.h"
#include "unpack/unpacker.h"
#include "unpack/upx/upx_probe.h"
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

// Each slot's first look at a file's bytes, slot for slot with UnpackerTable.
inline constexpr std::array<UnpackerProbe, kUnpackerSlotCount> UnpackerProbeTable = {
    &MayBeLzmaStub,
    &MayBeUpx,
    &MayBeFsg,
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

// True when the probe of some slot of UnpackerTable does not rule out a
// file holding these bytes.
bool AnyUnpackerMayOwn(ByteView inputBytes);

// RunUnpackers over UnpackerTable for a caller that has read the input file
// whole into `inputBytes`: a slot whose probe rules these bytes out is not
// called. The result is the one RunUnpackers gives for the same file.
int RunUnpackers(platform::FileSystem& files, const char* inputPath, const char* outputPath, ByteView inputBytes);

}  // namespace tk
