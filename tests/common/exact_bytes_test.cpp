// Base64 of exact bytes, and which texts need them.
#include "common/exact_bytes.h"

#include <gtest/gtest.h>

namespace tk {
namespace {

TEST(ExactBytesTest, Base64GoesBothWaysAndRefusesWhatIsNotBase64) {
  // RFC 4648's vectors: every padding length.
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"},
      {std::string_view("caf\xe9\x00\xff", 6), "Y2Fm6QD/"}};
  for (const auto& [bytes, text] : pairs) {
    EXPECT_EQ(Base64(bytes), text);
    EXPECT_EQ(FromBase64(text), std::string(bytes)) << text;
  }
  for (std::string_view bad : {"Zg=", "Zg=a", "Z===", "====", "Zm9v!A==", "Zg==Zg==", "Zm 9"}) {
    EXPECT_FALSE(FromBase64(bad)) << bad;
  }
}

TEST(ExactBytesTest, OnlyTextThatIsNotUtf8NeedsItsBytes) {
  EXPECT_FALSE(ExactBytesField("/mnt/disk/caf\xc3\xa9/\xe6\xb5\x8b.htm"));
  EXPECT_EQ(ExactBytesField("caf\xe9.htm"), Base64("caf\xe9.htm"));
  EXPECT_TRUE(ExactBytesField("\xed\xa0\x80"));  // a lone surrogate, as a Windows name may hold
  EXPECT_TRUE(ExactBytesField("\xc0\xaf"));      // an overlong "/"
}

}  // namespace
}  // namespace tk
