// NRV2B, NRV2D and NRV2E: recognising which one the stub's decompressor loop
// implements, and decoding a stream in place inside the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "unpack/upx/upx_context.h"

namespace tk::upx {

struct NrvChoice {
  NrvAlgorithm algorithm = NrvAlgorithm::k2B;
  int variant = 0;  // 1: recognised by the alternative loop (ja in place of jnc)
};

// Reads the decompressor loop in the stub's first page. The two short jumps
// of the loop differ between the algorithms; the alternative loop is accepted
// only in its NRV2B form.
Result<NrvChoice, UpxError> ChooseNrvAlgorithm(const UpxContext& context, const UpxStubState& stub);

struct NrvDecoded {
  size_t inputEnd = 0;   // just past the last stream byte read
  size_t outputEnd = 0;  // just past the last byte written
};

// Decodes the stream at `source` to `destination`, both offsets into
// `buffer`, as the stub does at run time: reading and writing the same buffer,
// so output may overwrite stream bytes already read. Control bits come from
// 32-bit little-endian words. Every byte read or written is tested against the
// buffer; nothing when one is outside, or the end marker is not reached.
std::optional<NrvDecoded> DecodeNrv(NrvAlgorithm algorithm, std::span<uint8_t> buffer, size_t source,
                                    size_t destination);

// Chooses the algorithm from the stub and decodes from stub.source to
// stub.destination in the image; sets stub.variant, and stub.outputEnd for
// variant 1.
UpxStatus DecompressNrv(UpxContext& context, UpxStubState& stub);

}  // namespace tk::upx
