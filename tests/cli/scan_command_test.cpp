// The console scanner end to end: the real binary over a temporary tree.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>

#include "tests/support/shell_command.h"
#include "tests/support/temp_tree.h"

namespace tk {
namespace {

using RunResult = test::ShellRun;

// Runs the console binary with `arguments` (already quoted), standard error
// folded into the output when `withErrors` is set.
RunResult RunCli(const test::TempTree& tree, const std::string& arguments, bool withErrors = false) {
  return test::RunShellCommand("env -u WINEPREFIX HOME='" + tree.root().string() + "' XDG_RUNTIME_DIR='" +
                               tree.root().string() + "' '" TK_CLI_BINARY "' " + arguments +
                               (withErrors ? " 2>&1" : " 2>/dev/null"));
}

std::string Quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

TEST(ScanCommandTest, CleansATreeAndReportsInJson) {
  test::TempTree tree;
  tree.Write("disk/_desktop.ini", "2009-01-01");
  tree.Write("disk/autorun.inf", "[autorun]\nopen=x.exe\n");
  tree.Write("disk/site/index.htm", "<iframe src=http://tarnstat.example/count/index.html></iframe>");
  tree.Write("disk/site/clean.htm", "<p>hello</p>");

  RunResult run = RunCli(tree, "scan --skip-processes --json " + Quoted(tree.root() / "disk"));
  EXPECT_EQ(run.exitCode, 1) << run.out;
  std::istringstream lines(run.out);
  std::string line;
  std::vector<nlohmann::json> records;
  while (std::getline(lines, line)) records.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(records.size(), 4u) << run.out;  // the marker and autorun files are detections too
  const nlohmann::json* page = nullptr;
  for (const nlohmann::json& record : records) {
    if (record["type"] == "detection" && record["path"] == (tree.root() / "disk/site/index.htm").string()) {
      page = &record;
    }
  }
  ASSERT_NE(page, nullptr) << run.out;
  EXPECT_EQ((*page)["outcome"], "blanked");
  EXPECT_EQ(records[3]["type"], "summary");
  EXPECT_EQ(records[3]["examined"], 4);
  EXPECT_EQ(records[3]["detections"], 3);
  EXPECT_EQ(records[3]["cleaned"], 3);
  EXPECT_EQ(records[3]["status"], "扫描完成 (scan complete)");
  EXPECT_FALSE(tree.Exists("disk/_desktop.ini"));
  EXPECT_FALSE(tree.Exists("disk/autorun.inf"));
  EXPECT_EQ(tree.Read("disk/site/clean.htm"), "<p>hello</p>");
}

TEST(ScanCommandTest, PlainOutputAndCleanTreeExitsZero) {
  test::TempTree tree;
  tree.Write("c/page.htm", "<iframe src=tarnpop.example/pop.asp>");
  tree.Write("d/readme.txt", "nothing here");

  RunResult dirty = RunCli(tree, "scan --skip-processes --drive C=" + Quoted(tree.root() / "c"), true);
  EXPECT_EQ(dirty.exitCode, 1);
  EXPECT_NE(dirty.out.find("detected: " + (tree.root() / "c/page.htm").string()), std::string::npos) << dirty.out;
  EXPECT_NE(dirty.out.find("已清除 (cleared)"), std::string::npos);
  EXPECT_NE(dirty.out.find("examined 1 files, 1 detections, 1 cleaned"), std::string::npos) << dirty.out;

  RunResult clean =
      RunCli(tree, "scan --skip-processes " + Quoted(tree.root() / "c") + " " + Quoted(tree.root() / "d"));
  EXPECT_EQ(clean.exitCode, 0) << clean.out;
  EXPECT_NE(clean.out.find("examined 2 files, 0 detections"), std::string::npos) << clean.out;
}

TEST(ScanCommandTest, UsageAndStartUpErrorsExitTwo) {
  test::TempTree tree;
  const char* cases[] = {
      "scan --drive C",                        // no folder
      "scan --drive 1=/tmp",                   // not a letter
      "scan /no/such/folder/anywhere",         // a folder that does not exist
      "scan",                                  // no folder and no Wine prefix
      "frobnicate",                            // no such command
  };
  for (const char* arguments : cases) {
    RunResult run = RunCli(tree, arguments, true);
    EXPECT_EQ(run.exitCode, 2) << arguments << "\n" << run.out;
  }
  RunResult noPrefix = RunCli(tree, "scan", true);
  EXPECT_NE(noPrefix.out.find("--drive"), std::string::npos) << noPrefix.out;
}

}  // namespace
}  // namespace tk
