// The console program's exit code for a run that could not look everywhere:
// each kind of place it can meet on this system that it could not examine
// makes it exit 3 and is counted in its summary, as text and as JSON. A
// usage error exits 2 and scans nothing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "tests/support/shell_command.h"
#include "tests/support/temp_tree.h"

namespace tk {
namespace {

namespace fs = std::filesystem;

// The JSON summary row of a run's output; null when there is none.
nlohmann::json JsonSummary(const std::string& out) {
  std::istringstream lines(out);
  std::string line;
  nlohmann::json summary;
  while (std::getline(lines, line)) {
    if (line.empty() || line.front() != '{') continue;
    nlohmann::json row = nlohmann::json::parse(line, nullptr, false);
    if (row.is_object() && row.value("type", "") == "summary") summary = row;
  }
  return summary;
}

// The count of places not examined that the text summary gives ("2 not
// examined", or "not examined: 2"); nothing when it gives none. A row
// naming one place ("not examined: /path: why") is not a count.
std::optional<uint64_t> TextCount(const std::string& out) {
  static const std::regex count(R"((\d+) (?:places? )?not examined|not examined:? (\d+)\b)");
  std::optional<uint64_t> found;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), count); it != std::sregex_iterator(); ++it) {
    found = std::stoull((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
  }
  return found;
}

bool CanRunAsNobody() {
  return test::RunShellCommand("setpriv --reuid=65534 --regid=65534 --clear-groups test -x '" TK_CLI_BINARY "'")
             .exitCode == 0;
}

struct Case {
  const char* name;
  std::function<void(const test::TempTree&)> make;  // the disk below "disk"
  std::string prefix;      // before the program: an environment, another user
  std::string options;     // scan options
  int exitCode;
  int notExamined;         // places counted; -1: at least one
  bool asNobody = false;   // needs to run as another user than root
  bool preload = false;    // needs the failing listing loaded into the program
};

TEST(IncompleteRunCommandTest, EveryPlaceNotExaminedExitsThreeAndIsCountedInTheSummary) {
  const bool asRoot = geteuid() == 0;
  const bool nobody = asRoot && CanRunAsNobody();
  const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  const std::string failingListing = std::string("LD_PRELOAD='" TK_FAILING_LISTING_PRELOAD
                                                 "' TK_FAIL_LISTING_IN=many TK_FAIL_LISTING_AFTER=5 ");
  auto plainDisk = [](const test::TempTree& tree) { tree.Write("disk/readme.txt", "nothing here"); };
  const std::vector<Case> cases = {
      {"every place examined", plainDisk, "", "--skip-processes", 0, 0},
      {"a folder whose listing fails part way",
       [](const test::TempTree& tree) {
         for (int i = 0; i < 20; ++i) tree.Write("disk/many/f" + std::to_string(i) + ".txt", "x");
         tree.Write("disk/other/after.txt", "x");
       },
       "", "--skip-processes", 3, 1, false, true},
      {"a name that cannot stand in a Windows path",
       [](const test::TempTree& tree) { tree.Write("disk/back\\slash.htm", "<p>"); }, "", "--skip-processes", 3, 1},
      {"a folder that cannot be listed",
       [](const test::TempTree& tree) {
         tree.Write("disk/closed/x.htm", "<p>");
         fs::permissions(tree.root() / "disk/closed", fs::perms::none);
       },
       "", "--skip-processes", 3, 1, true},
      {"a file that cannot be read",
       [](const test::TempTree& tree) {
         fs::permissions(tree.Write("disk/locked.htm", "<p>"), fs::perms::none);
       },
       "", "--skip-processes", 3, 1, true},
      {"memory of processes that cannot be read (root's, run as another user)", plainDisk, "", "", 3, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's runtime must come first among the libraries loaded.
    if (c.preload) continue;
#endif
    if (c.asNobody && !asRoot) {
      // Permissions keep any other user out too.
      if (c.options.empty()) continue;
    } else if (c.asNobody && !nobody) {
      std::cerr << "skipped (the program cannot be run as another user): " << c.name << "\n";
      continue;
    }
    test::TempTree tree;
    c.make(tree);
    std::string prefix = c.prefix;
    if (c.asNobody && asRoot) {
      // Another user may reach the tree and the run's own folders.
      std::filesystem::permissions(tree.root(), fs::perms::all);
      for (const auto& entry : fs::recursive_directory_iterator(tree.root())) {
        if (lchown(entry.path().c_str(), 65534, 65534) != 0) ADD_FAILURE() << entry.path();
      }
      ASSERT_EQ(chown(tree.root().c_str(), 65534, 65534), 0);
      prefix = asNobody + prefix;
    }
    const std::string root = tree.root().string();
    const std::string command = prefix + "env -u WINEPREFIX HOME='" + root + "' XDG_RUNTIME_DIR='" + root +
                                "' XDG_STATE_HOME='" + root + "/state' " + (c.preload ? failingListing : "") +
                                "'" TK_CLI_BINARY "' scan --report-only " + c.options + " ";
    const std::string disk = "'" + root + "/disk'";

    const test::ShellRun text = test::RunShellCommand(command + disk + " 2>&1");
    const test::ShellRun json = test::RunShellCommand(command + "--json " + disk + " 2>/dev/null");
    EXPECT_EQ(text.exitCode, c.exitCode) << text.out;
    EXPECT_EQ(json.exitCode, c.exitCode) << json.out;
    const nlohmann::json summary = JsonSummary(json.out);
    ASSERT_TRUE(summary.is_object()) << json.out;
    const std::optional<uint64_t> textCount = TextCount(text.out);
    ASSERT_TRUE(textCount) << text.out;
    if (c.notExamined >= 0) {
      EXPECT_EQ(summary["not_examined"], c.notExamined) << json.out;
      EXPECT_EQ(*textCount, static_cast<uint64_t>(c.notExamined)) << text.out;
    } else {
      EXPECT_GE(summary["not_examined"].get<int>(), 1) << json.out;
      EXPECT_GE(*textCount, 1u) << text.out;
    }
    EXPECT_EQ(summary["exit_code"], c.exitCode) << json.out;
    fs::permissions(tree.root() / "disk", fs::perms::owner_all);
    for (const auto& entry : fs::recursive_directory_iterator(tree.root() / "disk")) {
      if (!entry.is_symlink()) fs::permissions(entry.path(), fs::perms::owner_all);
    }
  }
}

// A folder's listing that fails part way leaves the files after it in other
// folders examined, and says which folder it was.
TEST(IncompleteRunCommandTest, AListingThatFailsPartWayIsNamedAndTheWalkGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's runtime must come first among the libraries loaded";
#endif
  test::TempTree tree;
  for (int i = 0; i < 20; ++i) tree.Write("disk/many/f" + std::to_string(i) + ".htm", "<p>");
  tree.Write("disk/other/page.htm", "<iframe src=tarnpop.example/pop.asp>");
  const std::string root = tree.root().string();
  const test::ShellRun run = test::RunShellCommand(
      "env -u WINEPREFIX HOME='" + root + "' XDG_RUNTIME_DIR='" + root + "' LD_PRELOAD='" TK_FAILING_LISTING_PRELOAD
      "' TK_FAIL_LISTING_IN=many TK_FAIL_LISTING_AFTER=5 '" TK_CLI_BINARY "' scan --skip-processes --json '" +
      root + "/disk' 2>/dev/null");
  EXPECT_EQ(run.exitCode, 3) << run.out;
  std::istringstream lines(run.out);
  std::string line;
  int rows = 0;
  bool detected = false;
  while (std::getline(lines, line)) {
    const nlohmann::json row = nlohmann::json::parse(line, nullptr, false);
    if (!row.is_object()) continue;
    if (row["type"] == "not-examined") {
      ++rows;
      EXPECT_EQ(row["path"], root + "/disk/many") << line;
    }
    if (row["type"] == "detection" && row["path"] == root + "/disk/other/page.htm") detected = true;
  }
  EXPECT_EQ(rows, 1) << run.out;
  EXPECT_TRUE(detected) << run.out;
}

// A usage error ends the program at once with exit code 2: nothing is
// scanned, changed or kept.
TEST(IncompleteRunCommandTest, AUsageErrorExitsTwoAndScansNothing) {
  test::TempTree tree;
  tree.Write("disk/_desktop.ini", "2009-01-01");
  const std::string root = tree.root().string();
  for (const std::string options : {"--max-filesize 12Q", "--no-such-option"}) {
    SCOPED_TRACE(options);
    const test::ShellRun run =
        test::RunShellCommand("env -u WINEPREFIX HOME='" + root + "' XDG_RUNTIME_DIR='" + root + "' '" TK_CLI_BINARY
                              "' scan --skip-processes " + options + " '" + root + "/disk' 2>&1");
    EXPECT_EQ(run.exitCode, 2) << run.out;
    EXPECT_EQ(tree.Read("disk/_desktop.ini"), "2009-01-01");
    EXPECT_EQ(run.out.find("_desktop.ini"), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace tk
