// The console scanner end to end: the real binary over a temporary tree.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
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

TEST(ScanCommandTest, PrintsRealPathsAndSkippedNames) {
  test::TempTree tree;
  const std::string frame = "<iframe src=http://tarnstat.example/count/index.html></iframe>";
  tree.Write("disk/Site/Index.HTM", frame);
  tree.Write("disk/..\\outside\\victim.htm", frame);

  RunResult json = RunCli(tree, "scan --skip-processes --json " + Quoted(tree.root() / "disk"));
  std::istringstream lines(json.out);
  std::string line;
  std::vector<nlohmann::json> records;
  while (std::getline(lines, line)) records.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(records.size(), 3u) << json.out;
  // The walk order decides which comes first.
  if (records[0]["type"] != "not-examined") std::swap(records[0], records[1]);
  EXPECT_EQ(records[0]["type"], "not-examined");
  EXPECT_EQ(records[0]["path"], (tree.root() / "disk/..\\outside\\victim.htm").string());
  EXPECT_EQ(records[0]["reason"], "the name cannot stand in a Windows path");
  EXPECT_EQ(records[1]["type"], "detection");
  EXPECT_EQ(records[1]["path"], (tree.root() / "disk/Site/Index.HTM").string());  // not lower-cased
  EXPECT_EQ(tree.Read("disk/..\\outside\\victim.htm"), frame);

  tree.Write("disk/Site/Index.HTM", frame);
  RunResult plain = RunCli(tree, "scan --skip-processes " + Quoted(tree.root() / "disk"), true);
  EXPECT_NE(plain.out.find("detected: " + (tree.root() / "disk/Site/Index.HTM").string()), std::string::npos)
      << plain.out;
  EXPECT_NE(plain.out.find("not examined: " + (tree.root() / "disk/..\\outside\\victim.htm").string() +
                           ": the name cannot stand in a Windows path"),
            std::string::npos)
      << plain.out;
}

TEST(ScanCommandTest, UsageAndStartUpErrorsExitTwo) {
  test::TempTree tree;
  const std::string driveA = "scan --drive A=" + Quoted(tree.root());
  const std::string driveB = "scan --drive b=" + Quoted(tree.root());
  const char* cases[] = {
      driveA.c_str(),                          // A: and B: are never walked
      driveB.c_str(),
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

// Run as the user nobody, the scan may not read the memory of this test's
// own process (root's), nor of any other root process: it says how many,
// why, and what would read them, and a scan that found nothing does not
// exit as if the machine were clean.
TEST(ScanCommandTest, ProcessesItMayNotReadAreCountedAndKeepTheExitCodeFromZero) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the scan as another user";
  test::TempTree tree;
  tree.Write("disk/readme.txt", "nothing here");
  std::filesystem::permissions(tree.root(), std::filesystem::perms::all);
  ASSERT_EQ(chown(tree.root().c_str(), 65534, 65534), 0);
  const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  // A checkout below a folder closed to others (mktemp -d makes one) keeps
  // the program out of the other user's reach.
  if (test::RunShellCommand(asNobody + "test -x '" TK_CLI_BINARY "'").exitCode != 0) {
    GTEST_SKIP() << "the program cannot be run as another user from this checkout (a folder above it is closed)";
  }
  const std::string environment =
      "env -u WINEPREFIX HOME=" + Quoted(tree.root()) + " XDG_RUNTIME_DIR=" + Quoted(tree.root()) + " ";
  const std::string scan = environment + "'" TK_CLI_BINARY "' scan ";

  RunResult plain = test::RunShellCommand(asNobody + scan + Quoted(tree.root() / "disk") + " 2>&1");
  EXPECT_EQ(plain.exitCode, 3) << plain.out;
  EXPECT_NE(plain.out.find("could not read the memory of "), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find(" of other users"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("as root, or with the CAP_SYS_PTRACE capability"), std::string::npos) << plain.out;

  // Whether the JSON run lists this test's process as not examined, and its summary.
  auto ownProcessRefused = [](const RunResult& run, nlohmann::json& summary) {
    std::istringstream lines(run.out);
    std::string line;
    bool refused = false;
    while (std::getline(lines, line)) {
      auto record = nlohmann::json::parse(line);
      if (record["type"] == "not-examined" && record["pid"] == getpid()) {
        refused = true;
        EXPECT_EQ(record["cause"], "other-user");
      }
      if (record["type"] == "summary") summary = record;
    }
    return refused;
  };
  const std::string jsonScan = scan + "--json " + Quoted(tree.root() / "disk") + " 2>/dev/null";
  RunResult json = test::RunShellCommand(asNobody + jsonScan);
  EXPECT_EQ(json.exitCode, 3);
  nlohmann::json summary;
  EXPECT_TRUE(ownProcessRefused(json, summary)) << json.out;
  EXPECT_GE(summary["processes_not_read"].get<int>(), 1) << json.out;
  EXPECT_EQ(summary["not_examined"], summary["processes_not_read"]) << json.out;
  EXPECT_EQ(summary["detections"], 0);

  // As root this process is read (a sandbox may still keep others out of reach).
  RunResult asRoot = test::RunShellCommand(jsonScan);
  EXPECT_FALSE(ownProcessRefused(asRoot, summary)) << asRoot.out;
}

}  // namespace
}  // namespace tk
