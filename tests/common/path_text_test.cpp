// UTF-8 paths and Windows' UTF-16 names; the lower-cased copy the dispatch tests.
#include "common/path_text.h"

#include <gtest/gtest.h>

#include <string>

#include "common/ascii_lower.h"

namespace tk {
namespace {

TEST(PathTextTest, EveryNameTheSystemListsComesBackToTheSameUnits) {
  const std::u16string names[] = {
      u"C:\\ascii\\a.exe",
      u"D:\\\u6D4B\u8BD5\\\uD55C\uAD6D\uC5B4.exe",  // 测试, 한국어
      u"D:\\\u0394\u0436\\\U0001F600.htm",         // Greek, Cyrillic, an emoji (a surrogate pair)
      std::u16string(u"D:\\lone-") + char16_t{0xD800} + u".exe",  // a lone surrogate, allowed in names
      std::u16string(u"D:\\") + char16_t{0xDFFF} + char16_t{0xD83D},
  };
  for (const std::u16string& name : names) {
    const std::string utf8 = PathFromUtf16(name);
    EXPECT_TRUE(IsPathUtf8(utf8));
    EXPECT_EQ(PathToUtf16(utf8), name);
  }
  EXPECT_EQ(PathFromUtf16(u"D:\\\u6D4B\u8BD5"), "D:\\\xE6\xB5\x8B\xE8\xAF\x95");
  // A byte that starts no character names no listed file.
  EXPECT_FALSE(IsPathUtf8("C:\\\xB2\xE2.exe"));
  EXPECT_EQ(PathToUtf16("a\xFF" "b"), u"a\uFFFD" u"b");
}

TEST(PathTextTest, LoweringAUtf8PathLowersEveryAsciiLetterAndNothingElse) {
  struct Case {
    std::string path;
    std::string lowered;
  };
  const Case cases[] = {
      {"C:\\DIR\\A.EXE", "c:\\dir\\a.exe"},
      // A letter right after a multi-byte character: its bytes look like a
      // code-page-936 lead byte and a trail, yet it is a letter.
      {"D:\\\xE6\xB5\x8B" "A.EXE", "d:\\\xE6\xB5\x8B" "a.exe"},
      {"D:\\\xC3\x84" "B\\_DESKTOP.INI", "d:\\\xC3\x84" "b\\_desktop.ini"},
      // Bytes in code page 936 (a Linux name written in it) keep their trail
      // bytes: 0x81 0x41 is one character.
      {"D:\\\x81" "A.HTM", "d:\\\x81" "A.htm"},
  };
  for (const Case& c : cases) {
    std::string text = c.path;
    LowerPathInPlace(text);
    EXPECT_EQ(text, c.lowered) << c.path;
  }
}

}  // namespace
}  // namespace tk
