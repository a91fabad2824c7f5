// Raw LZMA streams from real encoders, for decoder tests and benchmarks.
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

}  // namespace tk::test
