// Raw LZMA streams from real encoders, and the LZMA SDK's decoder run inside
// an image, for decoder tests and benchmarks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tk::test {

// liblzma's raw LZMA1 encoder with lc (0 to 4), lp 0, pb 0 and an end
// marker. The stream starts with the range coder's zero byte. Nothing when
// the encoder refuses.
std::optional<std::vector<uint8_t>> EncodeLzmaWithLiblzma(std::span<const uint8_t> data, unsigned lc);

// The LZMA SDK's encoder with lc (0 to 8), lp 0, pb 0 and an end marker,
// without the properties header. Nothing when the encoder refuses.
std::optional<std::vector<uint8_t>> EncodeLzmaWithSdk(std::span<const uint8_t> data, unsigned lc);

// liblzma for lc 0 to 4, the SDK above that.
std::optional<std::vector<uint8_t>> EncodeLzma(std::span<const uint8_t> data, unsigned lc);

// How the SDK's LzmaDecode ended (its SRes and ELzmaStatus values) and the
// output position it reported.
struct SdkDecodeResult {
  int result = 0;
  int status = 0;
  size_t produced = 0;
  bool ranOutOfInput() const;
};

// Runs the LZMA SDK's LzmaDecode inside `image` on the regions
// DecodeLzmaStream takes: input from image[sourceOffset - 1] (set to 0 first)
// through image[sourceOffset + sourceLength - 1], output to
// image[destOffset, destOffset + destLength). LzmaDecode reads its input
// through a pointer as it goes and writes its output in place, so on
// overlapping regions it shows the read and write order of the published
// decoder, up to the last bytes of input, which it buffers.
SdkDecodeResult SdkDecodeInImage(std::span<uint8_t> image, size_t sourceOffset, size_t sourceLength,
                                 size_t destOffset, size_t destLength, unsigned lc);

}  // namespace tk::test
