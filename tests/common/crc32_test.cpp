// Crc32 against known check values.
#include "common/crc32.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tk {
namespace {

TEST(Crc32Test, KnownValues) {
  struct Case {
    std::string_view text;
    uint32_t crc;
  };
  const Case cases[] = {
      {"123456789", 0xCBF43926u},  // the standard check value
      {"a", 0xE8B7BE43u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const Case& c : cases) EXPECT_EQ(Crc32(AsBytes(c.text)), c.crc) << c.text;
}

TEST(Crc32Test, NullOrEmptyGivesAllOnes) {
  // A null pointer gives the same result as empty input, even with a length of 10, so its bytes
  // are never read.
  EXPECT_EQ(Crc32(nullptr, 10), 0xFFFFFFFFu);
  const uint8_t byte = 0;
  EXPECT_EQ(Crc32(&byte, 0), 0xFFFFFFFFu);
}

TEST(Crc32Test, EveryLengthMatchesBitwiseReference) {
  std::vector<uint8_t> data(37);
  // Bytes are (i*73+11) mod 256, for example 11, 84, 157, 230, 47, so every length ends on a
  // different value.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 73 + 11);
  for (size_t len = 1; len <= data.size(); ++len) {
    // This is a bitwise reference: reflected polynomial 0xEDB88320, start at all ones, one shift
    // per bit. The result is inverted below, and every length from 1 to 37 is checked.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
      crc ^= data[i];
      for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    EXPECT_EQ(Crc32(data.data(), len), ~crc) << len;
  }
}

}  // namespace
}  // namespace tk
