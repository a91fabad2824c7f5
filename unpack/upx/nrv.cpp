// NRV decoding. The three algorithms share one shape: a control bit chooses
// between a literal byte and a match; a match codes its offset as an
// Elias-gamma-like prefix plus one low byte (with "offset 2" meaning "the last
// offset again" and an all-ones offset meaning the end), then its length. They
// differ only in how the offset prefix interleaves its bits, where the first
// length bit comes from, and the distance beyond which matches are one byte
// longer. One template, instantiated per algorithm, holds the loop.
//
// Range tests: a bit word and a byte are tested when read; a match is tested
// once as a whole (its source lies before its destination, so the destination
// range bounds both), which is what the byte-by-byte tests would decide.
#include "unpack/upx/nrv.h"

#include <cstring>

#include "unpack/find_pattern.h"
#include "unpack/upx/upx_stub.h"

namespace tk::upx {
namespace {

constexpr BytePattern kLoop = CompilePattern("11 DB 11 C0 01 DB 73 XX 75 XX ZD");
constexpr BytePattern kLoopOtherEncoding = CompilePattern("13 DB 13 C0 03 DB 73 XX 75 XX ZD");
constexpr BytePattern kLoopAlternative = CompilePattern("11 DB 11 C0 01 DB 77 XX 75 XX ZD");
// The displacements of the loop's two short jumps.
constexpr uint32_t kFirstJump = 7;
constexpr uint32_t kSecondJump = 9;

constexpr uint32_t kEndMarker = 0xFFFFFFFF;

template <NrvAlgorithm kAlgorithm>
constexpr uint32_t kLongMatchDistance = kAlgorithm == NrvAlgorithm::k2B ? 0xD00 : 0x500;

template <NrvAlgorithm kAlgorithm>
std::optional<NrvDecoded> DecodeStream(uint8_t* const buffer, const size_t size, size_t in, size_t out) {
  if (in > size || out > size) return std::nullopt;
  uint32_t bitBuffer = 0;
  int bitCount = -1;
  // Bits come most significant first from 32-bit little-endian words. When no
  // whole word is left, reading stops for good: `in` moves to the end and
  // every later bit is 1, so the next step is a literal whose byte test fails
  // (an end marker needs one more byte and cannot be met).
  auto getBit = [&]() -> uint32_t {
    if (bitCount < 0) {
      if (size - in < 4) {
        in = size;
        bitBuffer = 0xFFFFFFFF;
      } else {
        const uint8_t* word = buffer + in;
        bitBuffer = static_cast<uint32_t>(word[0]) | (static_cast<uint32_t>(word[1]) << 8) |
                    (static_cast<uint32_t>(word[2]) << 16) | (static_cast<uint32_t>(word[3]) << 24);
        in += 4;
      }
      bitCount = 31;
    }
    return (bitBuffer >> bitCount--) & 1;
  };
  // Gamma-coded number: starting from `value`, one data bit then one stop bit
  // per step.
  auto getGamma = [&](uint32_t value) -> uint32_t {
    do {
      value = value * 2 + getBit();
    } while (!getBit());
    return value;
  };

  uint32_t lastOffset = 1;
  for (;;) {
    while (getBit()) {
      if (in >= size || out >= size) return std::nullopt;
      buffer[out++] = buffer[in++];
    }

    uint32_t offset = 1;
    if constexpr (kAlgorithm == NrvAlgorithm::k2B) {
      offset = getGamma(offset);
    } else {
      for (;;) {
        offset = offset * 2 + getBit();
        if (getBit()) break;
        offset = (offset - 1) * 2 + getBit();
      }
    }
    uint32_t length = 0;
    if (offset == 2) {
      if constexpr (kAlgorithm != NrvAlgorithm::k2B) length = getBit();
    } else {
      if (in >= size) return std::nullopt;
      offset = ((offset - 3) << 8) + buffer[in++];
      if (offset == kEndMarker) break;
      if constexpr (kAlgorithm == NrvAlgorithm::k2B) {
        lastOffset = offset + 1;
      } else {
        length = (offset & 1) ^ 1;
        lastOffset = (offset >> 1) + 1;
      }
    }

    if constexpr (kAlgorithm == NrvAlgorithm::k2E) {
      if (length != 0) {
        length = 1 + getBit();
      } else if (getBit()) {
        length = 3 + getBit();
      } else {
        length = getGamma(1) + 3;
      }
    } else {
      if constexpr (kAlgorithm == NrvAlgorithm::k2B) length = getBit();
      length = length * 2 + getBit();
      if (length == 0) length = getGamma(1) + 2;
    }

    const uint64_t count = uint64_t{length} + 1 + (lastOffset > kLongMatchDistance<kAlgorithm> ? 1 : 0);
    if (lastOffset > out || count > size - out) return std::nullopt;
    uint8_t* to = buffer + out;
    const uint8_t* from = to - lastOffset;
    if (lastOffset >= count) {
      std::memcpy(to, from, static_cast<size_t>(count));
    } else {
      // Overlapping: each byte is copied after the one before it was written.
      for (size_t i = 0; i < count; ++i) to[i] = from[i];
    }
    out += static_cast<size_t>(count);
  }
  return NrvDecoded{in, out};
}

}  // namespace

Result<NrvChoice, UpxError> ChooseNrvAlgorithm(const UpxContext& context, const UpxStubState& stub) {
  const auto window = EntryWindow(context, stub, kStubWindowSize);
  if (!window) return Fail(UpxError::kStubOutside, "decompressor window", stub.entryCode);

  auto m = FindInWindow(kLoop, context, *window);
  if (!m) m = FindInWindow(kLoopOtherEncoding, context, *window);
  if (m) {
    // The pattern matched, so both displacement bytes lie in the image.
    const uint8_t first = *ImageU8(context, uint64_t{*m} + kFirstJump);
    const uint8_t second = *ImageU8(context, uint64_t{*m} + kSecondJump);
    if (first == 0xEF && second == 0x09) return NrvChoice{NrvAlgorithm::k2B, 0};
    if (first == 0x0B && second == 0x28) return NrvChoice{NrvAlgorithm::k2E, 0};
    return NrvChoice{NrvAlgorithm::k2D, 0};
  }
  m = FindInWindow(kLoopAlternative, context, *window);
  if (!m) return Fail(UpxError::kNoDecompressor, "decompressor loop", stub.entryCode);
  if (*ImageU8(context, uint64_t{*m} + kFirstJump) != 0xEF || *ImageU8(context, uint64_t{*m} + kSecondJump) != 0x09) {
    return Fail(UpxError::kNoDecompressor, "alternative decompressor loop", *m);
  }
  return NrvChoice{NrvAlgorithm::k2B, 1};
}

std::optional<NrvDecoded> DecodeNrv(NrvAlgorithm algorithm, std::span<uint8_t> buffer, size_t source,
                                    size_t destination) {
  switch (algorithm) {
    case NrvAlgorithm::k2B:
      return DecodeStream<NrvAlgorithm::k2B>(buffer.data(), buffer.size(), source, destination);
    case NrvAlgorithm::k2D:
      return DecodeStream<NrvAlgorithm::k2D>(buffer.data(), buffer.size(), source, destination);
    case NrvAlgorithm::k2E:
      return DecodeStream<NrvAlgorithm::k2E>(buffer.data(), buffer.size(), source, destination);
  }
  return std::nullopt;
}

UpxStatus DecompressNrv(UpxContext& context, UpxStubState& stub) {
  const auto choice = ChooseNrvAlgorithm(context, stub);
  if (!choice) return choice.error();
  stub.variant = choice->variant;
  const auto decoded = DecodeNrv(choice->algorithm, context.Image(), stub.source, stub.destination);
  if (!decoded) return Fail(UpxError::kBadStream, "compressed stream", stub.source);
  if (stub.variant == 1) stub.outputEnd = static_cast<ImageOffset>(decoded->outputEnd);
  return Done{};
}

}  // namespace tk::upx
