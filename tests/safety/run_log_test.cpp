// The run log: stamped lines, and the rotation that keeps it and its one
// older file below about twice the limit.
#include "safety/run_log.h"

#include <gtest/gtest.h>

#include <regex>

#include "tests/support/temp_tree.h"

namespace tk::safety {
namespace {

TEST(RunLogTest, LinesAreStampedAndKeptOnOneLine) {
  test::TempTree tree;
  const auto file = tree.root() / "logs" / "run.log";  // the folder is made
  std::string error;
  auto log = RunLog::Open(file, 0, &error);
  ASSERT_NE(log, nullptr) << error;
  log->Line("detection", "D:\\a.htm\tcleaned\r\nforged line");
  log->Line("summary", "");
  log.reset();
  const std::string text = *tree.Read("logs/run.log");
  EXPECT_TRUE(std::regex_match(text, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ detection D:\\\\a\\.htm\\\\x09"
                                                "cleaned\\\\x0d\\\\x0aforged line\n"
                                                "\\S+ summary\n")))
      << text;
}

TEST(RunLogTest, AFileAtTheLimitMovesToTheOlderOneBeforeTheNextLine) {
  test::TempTree tree;
  const auto file = tree.root() / "run.log";
  constexpr uint64_t kLimit = 64;
  auto append = [&](const std::string& text) {
    auto log = RunLog::Open(file, kLimit, nullptr);
    ASSERT_NE(log, nullptr);
    log->Line("line", text);
  };
  append(std::string(30, 'a'));  // ~56 bytes: below the limit
  append(std::string(30, 'b'));  // goes into the same file, now above it
  EXPECT_FALSE(tree.Exists("run.log.1"));
  append("c");  // the full file becomes the older one
  ASSERT_TRUE(tree.Exists("run.log.1"));
  EXPECT_NE(tree.Read("run.log.1")->find(std::string(30, 'b')), std::string::npos);
  EXPECT_EQ(tree.Read("run.log")->find('a'), std::string::npos);
  EXPECT_NE(tree.Read("run.log")->find(" c\n"), std::string::npos);
  append(std::string(60, 'd'));
  append("e");  // replaces the older file; only two files ever
  EXPECT_NE(tree.Read("run.log.1")->find(std::string(60, 'd')), std::string::npos);
  EXPECT_EQ(tree.Read("run.log.1")->find(std::string(30, 'b')), std::string::npos);
  EXPECT_FALSE(tree.Exists("run.log.2"));
  // Without a limit the file only grows.
  for (int i = 0; i < 4; ++i) {
    auto log = RunLog::Open(file, 0, nullptr);
    log->Line("line", std::string(60, 'f'));
  }
  EXPECT_GT(tree.Read("run.log")->size(), 4 * 60u);
}

}  // namespace
}  // namespace tk::safety
