// NRV streams for tests: real ones made by the UCL compressor (control bits in
// 32-bit little-endian words, the form the unpacker decodes), and a writer
// for hand-built streams that show one coding case.
#pragma once

#include <cstdint>
#include <vector>

#include "unpack/upx/upx_context.h"

namespace tk::test {

// Compresses `bytes` with UCL's NRV compressor for the algorithm.
std::vector<uint8_t> NrvCompress(upx::NrvAlgorithm algorithm, const std::vector<uint8_t>& bytes);

// Writes an NRV2B stream bit by bit: bits fill 32-bit little-endian words most
// significant bit first, and each word takes its place in the stream when its
// first bit is written, so bytes and words come in the order the decoder asks
// for them.
class NrvStreamWriter {
 public:
  void Bit(uint32_t bit);
  void Byte(uint8_t value) { bytes_.push_back(value); }
  // The gamma code the decoder reads from a start of 1: value >= 2.
  void Gamma(uint32_t value);
  void Literal(uint8_t value) {
    Bit(1);
    Byte(value);
  }
  // A match with a new distance (>= 1) and a length in the NRV2B coding
  // (count of bytes copied = length + 1, + 1 beyond 0xD00).
  void Match(uint32_t distance, uint32_t length);
  // A match that repeats the last distance.
  void RepeatMatch(uint32_t length);
  void EndMarker();
  // The stream, with the open word's unused bits zero.
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  void Length(uint32_t length);
  std::vector<uint8_t> bytes_;
  size_t wordAt_ = 0;
  int bitsLeft_ = 0;
};

}  // namespace tk::test
