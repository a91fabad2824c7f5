// The drive walk: which drives, which order, what is never followed.
#include "scan/drive_walk.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/scan_fixture.h"

namespace tk {
namespace {

using test::ScanFixture;

TEST(DriveWalkTest, WalksFixedDrivesCToZOnlyDepthFirst) {
  ScanFixture f("ABCDZ");
  test::UseStandInMatchers(f.owner.context);
  f.engine->reporter.SetTarget(&f.owner);
  for (const char* letter : {"A", "B", "C", "D", "Z"}) f.Write(letter, "f.txt", "x");
  f.Write("C", "sub/deeper/g.txt", "x");
  f.tree.Folder("C/empty");

  ScanDrives(*f.engine, f.owner);

  auto paths = f.owner.ExaminedPaths();
  std::vector<std::string> expected = {"C:\\f.txt", "C:\\sub\\deeper\\g.txt", "D:\\f.txt", "Z:\\f.txt"};
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, expected);
}

TEST(DriveWalkTest, ASubtreeIsFinishedBeforeItsSiblings) {
  ScanFixture f;
  test::UseStandInMatchers(f.owner.context);
  f.engine->reporter.SetTarget(&f.owner);
  f.Write("C", "a/1.txt", "x");
  f.Write("C", "a/b/2.txt", "x");
  f.Write("C", "c/3.txt", "x");
  ScanDrives(*f.engine, f.owner);
  auto paths = f.owner.ExaminedPaths();
  ASSERT_EQ(paths.size(), 3u);
  // Whatever order the file system gives, the files of a/ are contiguous.
  auto firstOfA = std::find_if(paths.begin(), paths.end(), [](auto& p) { return p.rfind("C:\\a\\", 0) == 0; });
  ASSERT_NE(firstOfA, paths.end());
  EXPECT_EQ(std::count_if(firstOfA, firstOfA + std::min<ptrdiff_t>(2, paths.end() - firstOfA),
                          [](auto& p) { return p.rfind("C:\\a\\", 0) == 0; }),
            2);
}

TEST(DriveWalkTest, StopRequestEndsEveryOpenLevel) {
  ScanFixture f;
  test::UseStandInMatchers(f.owner.context);
  f.engine->reporter.SetTarget(&f.owner);
  for (int i = 0; i < 5; ++i) {
    f.Write("C", "d1/d2/d3/f" + std::to_string(i) + ".txt", "x");
    f.Write("C", "e" + std::to_string(i) + ".txt", "x");
  }
  f.owner.onStatus = [&](const std::string&) { f.owner.context.stopRequested = true; };
  ScanDrives(*f.engine, f.owner);
  EXPECT_EQ(f.owner.ExaminedPaths().size(), 1u);
}

TEST(DriveWalkTest, UnlistableDirectoryIsPassedOver) {
  ScanFixture f;
  test::UseStandInMatchers(f.owner.context);
  f.engine->reporter.SetTarget(&f.owner);
  WalkDirectory(*f.engine, f.owner, "C:\\does-not-exist");
  WalkDirectory(*f.engine, f.owner, "Q:\\");
  EXPECT_TRUE(f.owner.statusHistory.empty());
}

}  // namespace
}  // namespace tk
