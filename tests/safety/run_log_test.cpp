// The run log: stamped lines, and the rotation that keeps it and its one
// older file below about twice the limit.
#include "safety/run_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "tests/support/temp_tree.h"
#ifndef _WIN32
#include "tests/support/at_once.h"
#endif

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
  EXPECT_TRUE(std::regex_match(text, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ detection "
                                                "D:\\\\a\\.htm\tcleaned\\\\x0d\\\\x0aforged line\n"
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

#ifndef _WIN32
// Two runs that share a log: every line lands whole, even lines longer than
// a stream's buffer (which a buffered stream hands over in several writes,
// between which the other run's bytes land).
TEST(RunLogTest, TwoRunsWritingLongLinesAtOnceTearNone) {
  test::TempTree tree;
  const auto file = tree.root() / "run.log";
  constexpr int kLines = 200;
  constexpr size_t kLength = 9000;
  ASSERT_TRUE(test::RunAtOnce(2, [&](int run) {
    auto log = RunLog::Open(file, 0, nullptr);
    if (!log) return false;
    for (int i = 0; i < kLines; ++i) log->Line("line", std::string(kLength, static_cast<char>('a' + run)));
    return true;
  }));
  std::istringstream lines(*tree.Read("run.log"));
  std::string line;
  int counts[2] = {0, 0};
  const std::regex whole("\\S+ line (a+|b+)");
  while (std::getline(lines, line)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, whole) && match[1].length() == kLength) << line.substr(0, 200);
    ++counts[match[1].str()[0] - 'a'];
  }
  EXPECT_EQ(counts[0], kLines);
  EXPECT_EQ(counts[1], kLines);
}

// Two runs that open a full log at the same moment: one rotates it, the
// other appends to the new file; the full file is the older one, never
// renamed away by the second run.
TEST(RunLogTest, TwoRunsFindingTheLogFullKeepEveryGeneration) {
  constexpr uint64_t kLimit = 100;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    test::TempTree tree;
    const auto file = tree.root() / "run.log";
    tree.Write("run.log.1", "oldest\n");
    tree.Write("run.log", std::string(kLimit, 'f') + "\n");  // full: the next opening rotates it
    ASSERT_TRUE(test::RunAtOnce(2, [&](int run) {
      auto log = RunLog::Open(file, kLimit, nullptr);
      if (!log) return false;
      log->Line("run", std::to_string(run));
      return true;
    }));
    const std::string older = tree.Read("run.log.1").value_or("");
    const std::string current = tree.Read("run.log").value_or("");
    EXPECT_NE(older.find(std::string(kLimit, 'f')), std::string::npos) << older;
    EXPECT_NE(current.find(" run 0\n"), std::string::npos) << current;
    EXPECT_NE(current.find(" run 1\n"), std::string::npos) << current;
  }
}
#endif

}  // namespace
}  // namespace tk::safety
