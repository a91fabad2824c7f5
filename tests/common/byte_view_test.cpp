// Bounds-checked views: reads at and past the edges.
#include "common/byte_view.h"

#include <gtest/gtest.h>

#include <vector>

namespace tk {
namespace {

TEST(ByteViewTest, FitsAtTheEdges) {
  EXPECT_TRUE(Fits(10, 10, 0));
  EXPECT_TRUE(Fits(10, 6, 4));
  EXPECT_FALSE(Fits(10, 7, 4));
  EXPECT_FALSE(Fits(10, 11, 0));
  EXPECT_FALSE(Fits(10, 1, SIZE_MAX));
  EXPECT_FALSE(Fits(10, SIZE_MAX, 1));
}

TEST(ByteViewTest, LittleEndianReadsFailPastTheEnd) {
  const std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05};
  ByteView view(bytes);
  EXPECT_EQ(view.U16At(0), 0x0201u);
  EXPECT_EQ(view.U32At(1), 0x05040302u);
  EXPECT_FALSE(view.U32At(2).has_value());
  EXPECT_FALSE(view.U8At(5).has_value());
  EXPECT_FALSE(view.Sub(3, 3).has_value());
  ASSERT_TRUE(view.Sub(3, 2).has_value());
  EXPECT_EQ(view.Sub(3, 2)->size(), 2u);
}

TEST(ByteViewTest, ReaderErrorIsSticky) {
  const std::vector<uint8_t> bytes = {0xAA, 0xBB, 0xCC};
  ByteReader reader{ByteView(bytes)};
  EXPECT_EQ(reader.U16(), 0xBBAAu);
  EXPECT_EQ(reader.U16(), 0u);
  EXPECT_FALSE(reader.ok());
  EXPECT_EQ(reader.U8(), 0u);  // the byte that is left is not read after a failure
  EXPECT_FALSE(reader.ok());
}

}  // namespace
}  // namespace tk
