// Code page 936 to UTF-16 through the host's conversion (iconv on POSIX,
// MultiByteToWideChar on Windows): the same table for both.
#include "platform/text_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_platform.h"

namespace tk {
namespace {

TEST(TextCodecTest, CodePage936ToUtf16) {
  auto host = test::NewHostTextCodec();
  platform::TextCodec& codec = *host;
  struct Case {
    std::vector<uint8_t> ansi;
    std::u16string expected;  // empty: the conversion fails
    size_t room;
  };
  const Case cases[] = {
      {{'a', 'B'}, u"aB", 4},
      {{0xB0, 0xA1}, u"\u554A", 2},
      {{0xB0, 0xA1, 'x'}, u"\u554Ax", 6},
      {{0x80}, u"\u20AC", 2},                     // the euro sign of the Windows code page
      {{0xFF, 'a'}, u"\u30FBa", 4},               // not a character: the replacement
      {{0xB0}, u"\u30FB", 2},                     // a lead byte without its trail byte
      {{'a', 'b', 'c'}, u"", 2},                  // no room for the whole text
      {{}, u"", 2},                               // nothing to convert
  };
  for (const Case& c : cases) {
    std::vector<char16_t> out(c.room);
    size_t n = codec.AnsiToUtf16(c.ansi, out);
    EXPECT_EQ(std::u16string(out.data(), n), c.expected) << "case of " << c.ansi.size() << " bytes";
  }
}

}  // namespace
}  // namespace tk
