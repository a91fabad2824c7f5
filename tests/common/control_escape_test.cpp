// Names printed on a terminal and written to the log: every control
// character is written out, everything else is left as it is.
#include "common/control_escape.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace tk {
namespace {

TEST(ControlEscapeTest, ControlsAreWrittenOutAndOtherTextIsKept) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"C:\\Users\\bob\\a.exe", "C:\\Users\\bob\\a.exe"},  // backslashes stay
      {"bob\x1b[2K\r", "bob\\x1b[2K\\x0d"},                 // erase the line, back to its start
      {"a\nb\tc", "a\\x0ab\tc"},  // a tab separates fields and stays
      {std::string("a\0b", 3), "a\\x00b"},
      {"x\x7fy", "x\\x7fy"},
      {"\x01\x1f", "\\x01\\x1f"},
      {"\xc2\x9b" "2K", "\\u009b2K"},  // the one-character CSI of C1
      {"\xc2\x80\xc2\x85\xc2\x9f", "\\u0080\\u0085\\u009f"},
      {"\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},  // U+00A0 and U+00A9 are no controls
      {"\xe6\xb5\x8b\xe8\xaf\x95.exe", "\xe6\xb5\x8b\xe8\xaf\x95.exe"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"lone-\xed\xa0\x80.exe", "lone-\xed\xa0\x80.exe"},  // a lone surrogate, as Windows names hold
      {"\x9b" "2K", "\\x9b2K"},                              // CSI on an 8-bit terminal
      {"caf\xe9", "caf\\xe9"},                               // Latin-1, not UTF-8
      {"\xc2", "\\xc2"},                                     // cut short
      {"\xc0\x9b", "\\xc0\\x9b"},                            // overlong
      {"\xe0\x80\x80", "\\xe0\\x80\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string escaped = EscapeControls(c.in);
    EXPECT_EQ(escaped, c.out);
    EXPECT_EQ(EscapeControls(escaped), escaped);
  }
}

TEST(ControlEscapeTest, JsonKeepsItsMeaningWithoutRawC1Controls) {
  const std::string name = "bob\xc2\x9b" "2K\xc2\xa0\xe6\xb5\x8b\x1b";
  const std::string dumped = nlohmann::json{{"path", name}}.dump();
  const std::string escaped = EscapeC1InJson(dumped);
  EXPECT_EQ(escaped.find("\xc2\x9b"), std::string::npos) << escaped;
  EXPECT_NE(escaped.find("\\u009b"), std::string::npos) << escaped;
  EXPECT_EQ(nlohmann::json::parse(escaped)["path"], name);
}

}  // namespace
}  // namespace tk
