// aPLib decoding.
//
// The format is an LZ77 variant with a bit-oriented control stream. The first
// byte of a stream is a plain literal; after it every item starts with control
// bits, taken most significant first from control bytes that are fetched from
// the same byte stream as the data, whenever the previous control byte is used
// up:
//   0         literal: the next data byte.
//   10        match with a long offset: gamma g, then either (right after a
//             literal, g = 2) a repeat of the last offset with gamma length, or
//             an offset whose high part is g - 3 (g - 2 after a match) and whose
//             low byte is the next data byte, with gamma length adjusted by the
//             offset's size.
//   110       short match: one data byte b, offset b >> 1, length 2 + (b & 1);
//             offset 0 is the end mark.
//   111       one byte at a four-bit offset; offset 0 stands for a zero byte.
// Gamma values are 1 followed by (data bit, continue bit) pairs.
//
// The decoder works inside one image buffer: the compressed bytes and the
// output both lie in it, and every byte read or written is range-tested
// against it first. A match is tested once as a whole (its source window and
// its output), which fails exactly the streams the byte-wise test fails.
#include "unpack/fsg/aplib.h"

#include <cstring>

namespace tk {
namespace {

// The offsets past which a long match grows by one more byte.
constexpr uint32_t kLongOffsetFar = 32000;
constexpr uint32_t kLongOffsetMid = 1280;
constexpr uint32_t kShortOffsetLimit = 128;

// The hot helpers work on a plain copy of the stream held in locals, so that
// the decoding loop keeps its state in registers. Failures are -1 / false.
inline int TakeBit(AplibStream& s, const uint8_t* data, size_t size) {
  if (s.bitCount-- == 0) {
    if (s.source >= size) return -1;
    s.tag = data[s.source++];
    s.bitCount = 7;
  }
  const int bit = static_cast<int>((s.tag >> 7) & 1u);
  s.tag <<= 1;
  return bit;
}

inline bool TakeGamma(AplibStream& s, const uint8_t* data, size_t size, uint32_t& value) {
  uint32_t v = 1;
  int more = 0;
  do {
    const int bit = TakeBit(s, data, size);
    if (bit < 0) return false;
    v = v * 2 + static_cast<uint32_t>(bit);
    more = TakeBit(s, data, size);
    if (more < 0) return false;
  } while (more != 0);
  value = v;
  return true;
}

// Copies `length` bytes from `offset` bytes back, forward byte by byte in
// effect, so a match shorter than its offset repeats what it has just written.
inline bool CopyMatch(uint8_t* data, size_t size, size_t& destination, uint32_t offset, uint32_t length) {
  if (length == 0) return true;
  if (offset > destination || !Fits(size, destination, length)) return false;
  uint8_t* out = data + destination;
  destination += length;
  if (offset == 0) return true;  // each byte is copied onto itself
  const uint8_t* from = out - offset;
  if (offset >= length) {
    std::memcpy(out, from, length);
  } else if (offset == 1) {
    std::memset(out, *from, length);
  } else {
    for (uint32_t i = 0; i < length; ++i) out[i] = from[i];
  }
  return true;
}

bool Decode(AplibStream& s, uint8_t* data, size_t size) {
  if (s.source >= size || s.destination >= size) return false;
  data[s.destination++] = data[s.source++];

  while (!s.done) {
    int bit = TakeBit(s, data, size);
    if (bit < 0) return false;
    if (bit == 0) {  // 0: literal
      if (s.source >= size || s.destination >= size) return false;
      data[s.destination++] = data[s.source++];
      s.lastWasMatch = false;
      continue;
    }
    bit = TakeBit(s, data, size);
    if (bit < 0) return false;
    if (bit == 0) {  // 10: match with a long offset
      uint32_t g = 0;
      if (!TakeGamma(s, data, size, g)) return false;
      uint32_t length = 0;
      if (!s.lastWasMatch && g == 2) {
        if (!TakeGamma(s, data, size, length)) return false;
        if (!CopyMatch(data, size, s.destination, s.lastOffset, length)) return false;
      } else {
        const uint32_t high = s.lastWasMatch ? g - 2 : g - 3;
        if (s.source >= size) return false;
        const uint32_t offset = high * 256 + data[s.source++];
        if (!TakeGamma(s, data, size, length)) return false;
        if (offset >= kLongOffsetFar) ++length;
        if (offset >= kLongOffsetMid) ++length;
        if (offset < kShortOffsetLimit) length += 2;
        if (!CopyMatch(data, size, s.destination, offset, length)) return false;
        s.lastOffset = offset;
      }
      s.lastWasMatch = true;
      continue;
    }
    bit = TakeBit(s, data, size);
    if (bit < 0) return false;
    if (bit == 1) {  // 111: one byte at a four-bit offset
      uint32_t offset = 0;
      for (int i = 0; i < 4; ++i) {
        const int b = TakeBit(s, data, size);
        if (b < 0) return false;
        offset = offset * 2 + static_cast<uint32_t>(b);
      }
      if (offset != 0) {
        if (!CopyMatch(data, size, s.destination, offset, 1)) return false;
      } else {
        if (s.destination >= size) return false;
        data[s.destination++] = 0;
      }
      s.lastWasMatch = false;
      continue;
    }
    // 110: short match or end mark
    if (s.source >= size) return false;
    const uint32_t b = data[s.source++];
    const uint32_t offset = b >> 1;
    if (offset == 0) {
      s.done = true;
    } else if (!CopyMatch(data, size, s.destination, offset, 2 + (b & 1))) {
      return false;
    }
    s.lastOffset = offset;
    s.lastWasMatch = true;
  }
  return true;
}

}  // namespace

std::optional<uint32_t> GetAplibBit(AplibStream& stream, ByteView image) {
  const int bit = TakeBit(stream, image.data(), image.size());
  if (bit < 0) return std::nullopt;
  return static_cast<uint32_t>(bit);
}

std::optional<uint32_t> GetAplibGamma(AplibStream& stream, ByteView image) {
  uint32_t value = 0;
  if (!TakeGamma(stream, image.data(), image.size(), value)) return std::nullopt;
  return value;
}

bool DepackAplib(AplibStream& stream, std::span<uint8_t> image) {
  AplibStream local = stream;
  const bool ok = Decode(local, image.data(), image.size());
  stream = local;
  return ok;
}

}  // namespace tk
