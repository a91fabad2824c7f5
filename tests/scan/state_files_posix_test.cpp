// Runs that share the state folder at the same moment, as two processes
// would: one started with another work folder (without XDG_RUNTIME_DIR, say)
// still shares the list file and the notes beside it.
#include "scan/state_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>

#include "platform/work_folder_lock.h"
#include "scan/list_file.h"
#include "scan/restored_hosts.h"
#include "scan/sample_records.h"
#include "tests/support/at_once.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_platform.h"

namespace tk {
namespace {

constexpr int kRuns = 2;

std::string RunPath(int run, int i) { return "C:\\run" + std::to_string(run) + "\\p" + std::to_string(i) + ".exe"; }

// Appends from two processes at once, one record a call: every record is
// kept, and every line parses.
TEST(StateFilesPosixTest, AppendsOfTwoRunsAtOnceAreAllKeptWhole) {
  test::TempTree tree;
  const std::string state = tree.Folder("state").string();
  constexpr int kRecords = 400;
  ASSERT_TRUE(test::RunAtOnce(kRuns, [&](int run) {
    auto files = test::NewHostFileSystem({}, tree.Folder("work" + std::to_string(run)).string(), state);
    bool all = true;
    for (int i = 0; i < kRecords; ++i) {
      const SamplePair pair{static_cast<uint32_t>(run * 100000 + i), 0xABCD0000u + static_cast<uint32_t>(i)};
      const SampleRecord record{RunPath(run, i), pair};
      all = AppendSampleRecords(*files, std::span<const SampleRecord>(&record, 1)) && all;
      all = RememberRestoredHost(*files, pair) && all;
    }
    return all;
  }));
  auto files = test::NewHostFileSystem({}, tree.Folder("work0").string(), state);
  std::set<std::string> samples;
  for (const SampleRecord& record : ReadSampleRecords(*files)) samples.insert(record.path);
  EXPECT_EQ(samples.size(), static_cast<size_t>(kRuns * kRecords));
  EXPECT_EQ(ReadRestoredHosts(*files).size(), static_cast<size_t>(kRuns * kRecords));
  for (const char* name : {"state/~QNTNSUM.TXT", "state/~QNTNHST.TXT"}) {
    const std::string text = tree.Read(name).value_or("");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kRuns * kRecords) << name;
  }
}

// Two runs with work folders of their own, each reading the list file,
// adding a path and writing it back, many times over: the run lock of the
// shared state folder makes each read-merge-write whole, so no path is lost.
TEST(StateFilesPosixTest, ListFileRewritesOfTwoRunsWithOtherWorkFoldersLoseNoEntry) {
  test::TempTree tree;
  const std::string state = tree.Folder("state").string() + "/";
  constexpr int kWrites = 60;
  ASSERT_TRUE(test::RunAtOnce(kRuns, [&](int run) {
    const std::string work = tree.Folder("work" + std::to_string(run)).string() + "/";
    auto files = test::NewHostFileSystem({}, work, state);
    for (int i = 0; i < kWrites; ++i) {
      std::unique_ptr<platform::WorkFolderLock> lock;
      while (!(lock = platform::LockRun(work, state, nullptr))) usleep(200);
      ScanEngine engine{platform::Services{files.get()}};
      ReadListFile(engine);
      engine.reporter.detections().push_back(RunPath(run, i));
      WriteListFile(engine);
    }
    return true;
  }));
  std::set<std::string> kept;
  std::istringstream lines(tree.Read("state/~QNTNLST.TXT").value_or(""));
  for (std::string line; std::getline(lines, line);) kept.insert(line.substr(0, line.find('\r')));
  for (int run = 0; run < kRuns; ++run) {
    for (int i = 0; i < kWrites; ++i) EXPECT_TRUE(kept.count(RunPath(run, i))) << RunPath(run, i);
  }
  // No sibling is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(tree.root() / "state")) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "~QNTNLST.TXT" || name == "tarnkiller.lock") << name;
  }
}

TEST(StateFilesPosixTest, ARewriteRemovesOnlyTheSiblingsAStoppedRewriteLeft) {
  test::TempTree tree;
  const std::string state = tree.Folder("state").string() + "/";
  tree.Write("state/~QNTNLST.TXT.123456.tk~", "left by a run stopped before its rename");
  const std::vector<std::string> kept = {"~QNTNLST.TXT.12345.tk~", "~QNTNLST.TXT.1234567.tk~",
                                         "~QNTNSUM.TXT.123456.tk~", "~QNTNLST.TXT.12a456.tk~"};
  for (const std::string& name : kept) tree.Write("state/" + name, "not a rewrite's own");
  auto files = test::NewHostFileSystem({}, tree.Folder("work").string() + "/", state);
  const std::string text = "C:\\a.exe\r\n";
  ASSERT_TRUE(RewriteStateFile(*files, state + "~QNTNLST.TXT",
                               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  EXPECT_FALSE(tree.Exists("state/~QNTNLST.TXT.123456.tk~"));
  for (const std::string& name : kept) EXPECT_TRUE(tree.Exists("state/" + name)) << name;
  EXPECT_EQ(tree.Read("state/~QNTNLST.TXT"), text);
}

}  // namespace
}  // namespace tk
