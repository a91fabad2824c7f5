// NRV streams for tests: UCL-made and hand-built.
#include "tests/support/nrv_streams.h"

#include <ucl/ucl.h>

#include <cstring>
#include <stdexcept>

namespace tk::test {

// The flag is a function-local static, so ucl_init runs once per process even across threads, and
// every later call sees its one result.
std::vector<uint8_t> NrvCompress(upx::NrvAlgorithm algorithm, const std::vector<uint8_t>& bytes) {
  static const bool initialised = ucl_init() == UCL_E_OK;
  if (!initialised) throw std::runtime_error("ucl_init failed");
  ucl_compress_config_t config;
  std::memset(&config, 0xFF, sizeof config);  // every field at its default ...
  config.bb_endian = 0;                       // ... but little-endian 32-bit bit words
  config.bb_size = 32;
  // Leaves room for input that grows when compressed: 1000 bytes get a 1381-byte buffer, trimmed
  // to the real length afterwards.
  std::vector<uint8_t> out(bytes.size() + bytes.size() / 8 + 256);
  // The compressor reads this as the buffer's capacity and writes back the number of bytes it
  // produced.
  ucl_uint outLength = static_cast<ucl_uint>(out.size());
  const auto* in = bytes.data();
  const auto inLength = static_cast<ucl_uint>(bytes.size());
  int result = UCL_E_ERROR;
  // No default case: an algorithm outside the three leaves result at UCL_E_ERROR, which throws
  // below.
  switch (algorithm) {
    case upx::NrvAlgorithm::k2B:
      result = ucl_nrv2b_99_compress(in, inLength, out.data(), &outLength, nullptr, 10, &config, nullptr);
      break;
    case upx::NrvAlgorithm::k2D:
      result = ucl_nrv2d_99_compress(in, inLength, out.data(), &outLength, nullptr, 10, &config, nullptr);
      break;
    case upx::NrvAlgorithm::k2E:
      result = ucl_nrv2e_99_compress(in, inLength, out.data(), &outLength, nullptr, 10, &config, nullptr);
      break;
  }
  if (result != UCL_E_OK) throw std::runtime_error("UCL compression failed");
  out.resize(outLength);
  return out;
}

void NrvStreamWriter::Bit(uint32_t bit) {
  // When the open word is full (or none exists yet), reserves four zero bytes at the current end,
  // so any Byte written next lands after this word.
  if (bitsLeft_ == 0) {
    wordAt_ = bytes_.size();
    bytes_.insert(bytes_.end(), 4, 0);
    bitsLeft_ = 32;
  }
  --bitsLeft_;
  // Counts down from bit 31 of a little-endian word: the first bit sets bit 7 of bytes_[wordAt_ +
  // 3], and the 32nd sets bit 0 of bytes_[wordAt_].
  if (bit != 0) bytes_[wordAt_ + static_cast<size_t>(bitsLeft_ / 8)] |= static_cast<uint8_t>(1u << (bitsLeft_ % 8));
}

void NrvStreamWriter::Gamma(uint32_t value) {
  // The bits after the leading one, each followed by "more" (0) or "stop" (1).
  int top = 31;
  while (((value >> top) & 1) == 0) --top;
  // Worked example: 5 is 101b, so top is 2 and the bits are 0,0 (digit 0, more) then 1,1 (digit 1,
  // stop); 2 gives just 0,1.
  for (int i = top - 1; i >= 0; --i) {
    Bit((value >> i) & 1);
    Bit(i == 0 ? 1 : 0);
  }
}

void NrvStreamWriter::Length(uint32_t length) {
  // Lengths 1 to 3 go out as their two bits directly. Larger ones send 00 and then the gamma of
  // length - 2, so 4 becomes 0,0 followed by Gamma(2).
  if (length >= 1 && length <= 3) {
    Bit(length >> 1);
    Bit(length & 1);
  } else {
    Bit(0);
    Bit(0);
    Gamma(length - 2);
  }
}

void NrvStreamWriter::Match(uint32_t distance, uint32_t length) {
  // A 0 flag marks a match; Literal sends 1.
  Bit(0);
  const uint32_t coded = distance - 1;
  // The part of distance - 1 above its low byte goes out as a gamma plus 3, keeping it at 3 or
  // above, apart from the 2 that RepeatMatch uses. Distance 0x1234 gives 0x1233: Gamma(0x15), then
  // Byte(0x33).
  Gamma((coded >> 8) + 3);
  Byte(static_cast<uint8_t>(coded));
  Length(length);
}

void NrvStreamWriter::RepeatMatch(uint32_t length) {
  Bit(0);
  Gamma(2);
  Length(length);
}

// Uses the same layout as Match with the largest value: (0x1000002 - 3) << 8 | 0xFF is 0xFFFFFFFF.
// No length follows it.
void NrvStreamWriter::EndMarker() {
  Bit(0);
  Gamma(0x1000002);
  Byte(0xFF);
}

}  // namespace tk::test
