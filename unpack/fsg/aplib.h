// aPLib stream decoding inside one memory image, every byte range-tested.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_view.h"

namespace tk {

// The state of one stream being decoded. source and destination are offsets
// into the image; only source carries over to the next stream, which starts
// right after the previous one's end mark.
struct AplibStream {
  size_t source = 0;       // next compressed byte (control and data bytes share it)
  size_t destination = 0;  // next output byte
  uint32_t tag = 0;        // current control byte, shifted left by one per bit taken
  int32_t bitCount = 0;    // bits of tag not yet taken
  uint32_t lastOffset = 0;
  bool lastWasMatch = false;
  bool done = false;

  // A fresh stream: everything but the two positions starts at zero.
  static AplibStream At(size_t source, size_t destination) {
    AplibStream stream;
    stream.source = source;
    stream.destination = destination;
    return stream;
  }
};

// One control bit, or nothing when a new control byte lies outside the image.
std::optional<uint32_t> GetAplibBit(AplibStream& stream, ByteView image);
// An Elias-gamma coded value (at least 2 unless it overflows), or nothing.
std::optional<uint32_t> GetAplibGamma(AplibStream& stream, ByteView image);

// Decodes one stream from stream.source to stream.destination, both inside
// `image`. True when the end mark was reached; false as soon as a byte that
// would be read or written lies outside the image (bytes already written
// stay). On return stream.source is just after the last byte consumed.
bool DepackAplib(AplibStream& stream, std::span<uint8_t> image);

}  // namespace tk
