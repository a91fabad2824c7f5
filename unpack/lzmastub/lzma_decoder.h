// LZMA decoding inside one image buffer, the way the packer's stub decodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tk {

// The largest literal context a stream of this packer may use.
inline constexpr unsigned kLzmaMaxLiteralBits = 8;

// Decodes a headerless LZMA stream (lc from the stub, lp 0, pb 0) within
// `image`. The range coder's five starting bytes begin at
// image[sourceOffset - 1], which is set to 0 first (the packer drops the
// encoder's leading zero and the stub puts it back); the stream continues
// through image[sourceOffset + sourceLength - 1], and past that the decoder
// reads 0xFF bytes, finishes the symbol in hand and stops. The output goes to
// image[destOffset, destOffset + destLength).
//
// Source and destination may overlap: each input byte is read from the image
// when the decoder needs it and each output byte is written as it is
// produced, so a later input read sees a byte already written there.
//
// Decoding stops, keeping every byte written, at destLength bytes, at the end
// marker, at a distance beyond the bytes produced (or a repeat before any
// byte), or when the input has run out. Returns the count of bytes produced
// when it stopped at destLength or at the end marker, and 0 on the other
// stops or when refused (a region outside the image, an empty region,
// sourceOffset 0, lc above kLzmaMaxLiteralBits, no memory for the model).
size_t DecodeLzmaStream(std::span<uint8_t> image, size_t sourceOffset, size_t sourceLength,
                        size_t destOffset, size_t destLength, unsigned lc);

}  // namespace tk
