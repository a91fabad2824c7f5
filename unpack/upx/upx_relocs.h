// Rebuilding the base relocations: the packer stores them as a delta-coded
// byte stream after the packed imports, and the relocated words themselves in
// byte-swapped, destination-relative form that its stub converts at run time.
// This converts the words in the image and appends a section "MyReloc" with a
// standard base-relocation table listing them.
#pragma once

#include <cstdint>
#include <vector>

#include "unpack/upx/upx_context.h"

namespace tk::upx {

struct RelocBlock {
  uint32_t pageRva = 0;
  std::vector<uint16_t> entries;  // 0x3000 + offset in the page; a 0 pads to an even count
  uint32_t size = 0;              // 8 + 2 * entries, set when the block is closed
};

struct PackedRelocList {
  uint64_t totalSize = 0;
  std::vector<RelocBlock> blocks;  // in the order opened; a page may come back in a later block
};

// Walks the stream at stub.importDataEnd when the stub has a relocation loop,
// converting every relocated word in the image to its absolute value for the
// preferred image base. Fails on an empty stream: there is nothing to list.
Result<PackedRelocList, UpxError> ParsePackedRelocs(UpxContext& context, const UpxStubState& stub);

// The section bytes: the blocks back to back, rounded up to whole pages.
Result<std::vector<uint8_t>, UpxError> BuildRelocSection(const PackedRelocList& list);

// Parses, builds and appends the section at imageEnd, and points the
// base-relocation directory at it.
UpxStatus RebuildRelocs(UpxContext& context, const UpxStubState& stub);

}  // namespace tk::upx
