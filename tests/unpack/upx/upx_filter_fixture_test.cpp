// Packer-made files whose call filter has no marker byte (filters 0x11, 0x14
// and 0x16, picked by the packer itself when every marker value is taken):
// the unpacked code must equal the original program's, never stay filtered.
#include <gtest/gtest.h>

#include <fstream>

#include "unpack/upx/upx_pipeline.h"

namespace tk::upx {
namespace {

std::optional<std::vector<uint8_t>> ReadFilterFixture(const std::string& name) {
  std::ifstream stream(std::string(TK_SHARED_FIXTURES "/packed/upx-filters/") + name, std::ios::binary);
  if (!stream) return std::nullopt;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

// The original program's code section: at RVA 0x1000, 0x11694 bytes from
// file offset 0x400 (as its section table says).
constexpr uint32_t kTextRva = 0x1000;
constexpr uint32_t kTextSize = 0x11694;
constexpr uint32_t kTextFileOffset = 0x400;

TEST(UpxFilterFixtureTest, UnmarkedFiltersAreReversedExactly) {
  const auto original = ReadFilterFixture("original.exe");
  if (!original) GTEST_SKIP() << "shared fixture absent: " TK_SHARED_FIXTURES "/packed/upx-filters/original.exe";
  ASSERT_GE(original->size(), kTextFileOffset + kTextSize);
  for (const char* name : {"nrv2b-filter11.exe", "nrv2b-filter14.exe", "nrv2b-filter16.exe"}) {
    SCOPED_TRACE(name);
    const auto packed = ReadFilterFixture(name);
    ASSERT_TRUE(packed);
    auto unpacked = UnpackUpxImage(ByteView(*packed));
    ASSERT_TRUE(unpacked);
    const ByteView image = unpacked->context.ImageView();
    ASSERT_GE(image.size(), kTextRva + kTextSize);
    size_t differing = 0;
    for (uint32_t i = 0; i < kTextSize; ++i) {
      if (image.data()[kTextRva + i] != (*original)[kTextFileOffset + i]) ++differing;
    }
    EXPECT_EQ(differing, 0u);
  }
}

}  // namespace
}  // namespace tk::upx
