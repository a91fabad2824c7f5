// The console scanner end to end: the real binary over a temporary tree.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "common/ascii_lower.h"
#include "tests/support/hive_builder.h"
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
  EXPECT_EQ(records[3]["walked"], 4);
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
  EXPECT_NE(dirty.out.find("walked 1 files, examined 1, 1 detections, 1 cleaned"), std::string::npos) << dirty.out;

  RunResult clean =
      RunCli(tree, "scan --skip-processes " + Quoted(tree.root() / "c") + " " + Quoted(tree.root() / "d"));
  EXPECT_EQ(clean.exitCode, 0) << clean.out;
  // Both files are walked; only the page is read (a text file is judged by its name).
  EXPECT_NE(clean.out.find("walked 2 files, examined 1, 0 detections"), std::string::npos) << clean.out;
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
  tree.Folder("one");
  tree.Folder("two");
  const std::string letterTwice =
      "scan --skip-processes --drive C=" + Quoted(tree.root() / "one") + " --drive c=" + Quoted(tree.root() / "two");
  const std::string logNowhere =
      "scan --skip-processes --log " + Quoted(tree.root() / "nowhere/run.log") + " " + Quoted(tree.root() / "one");
  const char* cases[] = {
      driveA.c_str(),                          // A: and B: are never walked
      driveB.c_str(),
      letterTwice.c_str(),                     // one folder would be dropped
      logNowhere.c_str(),                      // a log folder that is not there is not made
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
  EXPECT_NE(RunCli(tree, letterTwice, true).out.find("--drive C= is given twice"), std::string::npos);
  EXPECT_NE(RunCli(tree, logNowhere, true).out.find("no such folder"), std::string::npos);
  EXPECT_FALSE(tree.Exists("nowhere"));
}

// The summary row of a --json run's output.
nlohmann::json SummaryOf(const std::string& out) {
  std::istringstream lines(out);
  std::string line;
  nlohmann::json summary;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.front() == '{') {
      nlohmann::json row = nlohmann::json::parse(line);
      if (row["type"] == "summary") summary = row;
    }
  }
  return summary;
}

// The hive step, a Wine prefix's user.reg and the walk leave out the same
// places: --exclude-dir Users must not leave the users' hives to be
// rewritten. Patterns with "/" match the path below the scanned folder as
// well as the whole path, and letters match without regard to case.
TEST(ScanCommandTest, ExclusionsReachEveryStageThatFindsFilesByItself) {
  const test::TestHive hive =
      test::BuildTestHive(test::UserHiveWith({{"load", 1, test::RegText(u"c:\\windows\\rundl1.exe")}}));
  const std::string hiveBytes(hive.bytes.begin(), hive.bytes.end());
  const std::string wineRegistry =
      "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n"
      "[Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion\\\\Windows] 1700000000\n"
      "\"load\"=\"c:\\\\windows\\\\rundl1.exe\"\n";
  struct Case {
    const char* options;
    bool winePrefix;      // no folder given: the prefix's drive and user.reg
    bool registryLeft;    // the hive or user.reg is left as it was
    bool markerLeft;      // Users/Alice/_desktop.ini is left as it was
  };
  const Case cases[] = {
      {"", false, false, false},
      {"--exclude-dir Users", false, true, true},
      {"--exclude ntuser.dat", false, true, false},
      {"--exclude-dir users/ALICE", false, true, true},
      {"--exclude-dir '*/disk/Users/*'", false, true, true},
      {"--exclude-dir Users/Bob", false, false, false},
      {"", true, false, false},
      {"--exclude user.reg", true, true, false},
      {"--exclude-dir Users/Alice", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options) + (c.winePrefix ? " (Wine prefix)" : ""));
    test::TempTree tree;
    const std::string drive = c.winePrefix ? "prefix/drive_c" : "disk";
    tree.Write(drive + "/Users/Alice/_desktop.ini", "2009-01-01");
    std::string registry = drive + "/Users/Alice/NTUSER.DAT";
    std::string environment = "env -u WINEPREFIX";
    std::string folders = Quoted(tree.root() / "disk");
    if (c.winePrefix) {
      registry = "prefix/user.reg";
      tree.Write(registry, wineRegistry);
      tree.Folder("prefix/dosdevices");
      std::filesystem::create_directory_symlink("../drive_c", tree.root() / "prefix/dosdevices/c:");
      environment = "env WINEPREFIX=" + Quoted(tree.root() / "prefix");
      folders.clear();
    } else {
      tree.Write(registry, hiveBytes);
    }
    const std::string before = tree.Read(registry).value_or("");
    const RunResult run = test::RunShellCommand(environment + " HOME=" + Quoted(tree.root()) + " XDG_RUNTIME_DIR=" +
                                                Quoted(tree.root()) + " '" TK_CLI_BINARY "' scan --skip-processes " +
                                                c.options + " " + folders + " 2>&1");
    EXPECT_EQ(tree.Read(registry).value_or("") == before, c.registryLeft) << run.out;
    EXPECT_EQ(tree.Exists(drive + "/Users/Alice/_desktop.ini"), c.markerLeft) << run.out;
    EXPECT_EQ(run.exitCode, c.registryLeft && c.markerLeft ? 0 : 1) << run.out;
  }
}

// A folder given twice, or inside another given folder, is walked once: a
// preview and the real run it previews count the same changes.
TEST(ScanCommandTest, AFolderGivenTwiceOrInsideAnotherIsWalkedOnce) {
  const char* cases[] = {
      "disk disk/Users",
      "disk/Users disk",
      "disk ./disk/",
      "--drive C=disk --drive D=disk/Users",
      "--drive D=disk/Users disk",
  };
  for (const char* folders : cases) {
    SCOPED_TRACE(folders);
    test::TempTree tree;
    tree.Write("disk/_desktop.ini", "2009-01-01");
    tree.Write("disk/Users/_desktop.ini", "2009-01-01");
    const RunResult run = test::RunShellCommand("cd " + Quoted(tree.root()) + " && env -u WINEPREFIX HOME=" +
                                                Quoted(tree.root()) + " XDG_RUNTIME_DIR=" + Quoted(tree.root()) +
                                                " '" TK_CLI_BINARY "' scan --skip-processes --report-only --json " +
                                                folders + " 2>&1");
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_NE(run.out.find("is walked once, with"), std::string::npos) << run.out;
    EXPECT_EQ(SummaryOf(run.out)["detections"], 2) << run.out;
  }
}

// A name no Windows path can hold is skipped, never translated, and listed
// as not examined only where the scan would have examined the file: a
// program, a page, a marker or an autorun file by its name, or a folder,
// which may hold them. Anything else is passed over as its name allows.
TEST(ScanCommandTest, UnusableNamesAreListedOnlyWhereTheScanWouldHaveLooked) {
  const std::string frame = "<iframe src=http://tarnstat.example/count/index.html></iframe>";
  struct Case {
    const char* name;  // below disk/
    bool listed;
  };
  const Case cases[] = {
      {"Screenshots/12:30:11.png", false},
      {"notes|draft.txt", false},
      {"a\\b.txt", false},
      {"shot?.exe", true},
      {"site\\index.htm", true},
      {"x:y/readme.txt", true},  // the folder x:y is listed, and not entered
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempTree tree;
    tree.Write(std::string("disk/") + c.name, frame);
    const RunResult run = RunCli(tree, "scan --skip-processes " + Quoted(tree.root() / "disk"), true);
    EXPECT_EQ(run.exitCode, c.listed ? 3 : 0) << run.out;
    EXPECT_EQ(run.out.find("the name cannot stand in a Windows path") != std::string::npos, c.listed) << run.out;
    EXPECT_EQ(tree.Read(std::string("disk/") + c.name), frame);
  }
}

// A change that fails says why in the system's words, in the row, the JSON
// row and the log; a preview of a disk mounted read-only says up front that
// its changes would fail, and ends as the real run would.
TEST(ScanCommandTest, FailuresNameTheirCauseAndAPreviewOfAReadOnlyDiskSaysItWouldFail) {
  if (test::RunShellCommand("unshare -m true 2>/dev/null").exitCode != 0) {
    GTEST_SKIP() << "needs a mount namespace (unshare -m) to mount a folder read-only";
  }
  struct Case {
    const char* options;
    std::vector<std::string> lines;
    const char* status;  // of the marker file's JSON row; null: no JSON
  };
  const Case cases[] = {
      {"", {"_desktop.ini (marker-file): failed: the file could not be deleted: Read-only file system",
            "index.htm (injected-frame): failed: the frames could not be written over the page: Read-only file system"},
       nullptr},
      {"--json", {"\"failure\":\"the file could not be deleted: Read-only file system\""}, "clean-failed"},
      {"--report-only",
       {"_desktop.ini (marker-file): would fail: the file could not be deleted: read-only file system",
        "report only: nothing was changed (0 changes would have been made, 2 would fail)"},
       nullptr},
      {"--report-only --json", {"\"outcome\":\"would fail: the frames could not be written over the page: "
                                "read-only file system\""},
       "would-fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    test::TempTree tree;
    tree.Write("disk/_desktop.ini", "2009-01-01");
    tree.Write("disk/index.htm", "<iframe src=http://tarnstat.example/count/index.html></iframe>");
    const std::string disk = Quoted(tree.root() / "disk");
    const std::string log = Quoted(tree.root() / "run.log");
    const RunResult run = test::RunShellCommand(
        "unshare -m sh -c \"mount --bind " + disk + " " + disk + " && mount -o remount,bind,ro " + disk + " " + disk +
        " && env -u WINEPREFIX HOME=" + Quoted(tree.root()) + " XDG_RUNTIME_DIR=" + Quoted(tree.root()) + " '" +
        TK_CLI_BINARY "' scan --skip-processes --log " + log + " " + c.options + " " + disk + "\" 2>&1");
    EXPECT_EQ(run.exitCode, 3) << run.out;
    for (const std::string& line : c.lines) EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    if (c.status != nullptr) {
      EXPECT_NE(run.out.find(std::string("\"status\":\"") + c.status + "\""), std::string::npos) << run.out;
    }
    const std::string logText = tree.Read("run.log").value_or("");
    EXPECT_NE(AsciiLowerCopy(logText).find("could not be deleted: read-only file system"), std::string::npos) << logText;
    EXPECT_TRUE(tree.Exists("disk/_desktop.ini"));
  }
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
