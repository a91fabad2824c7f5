// The drive walk with links and special files made the POSIX way: symbolic
// links and a FIFO. (On Windows, links to folders are covered by the file
// services' own tests and the scan of a Wine drive.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "scan/drive_walk.h"
#include "tests/support/scan_fixture.h"

namespace tk {
namespace {

using test::ScanFixture;

TEST(DriveWalkTest, LinksToDirectoriesAndSpecialFilesAreNotFollowed) {
  ScanFixture f;
  test::UseStandInMatchers(f.owner.context);
  f.engine->reporter.SetTarget(&f.owner);
  f.Write("C", "real/r.txt", "x");
  std::filesystem::create_directory_symlink(f.tree.root() / "C", f.tree.root() / "C" / "loop");
  std::filesystem::create_directory_symlink(f.tree.root() / "C" / "real", f.tree.root() / "C" / "alias");
  std::filesystem::create_symlink(f.tree.root() / "C" / "real" / "r.txt", f.tree.root() / "C" / "link.txt");
  ASSERT_EQ(mkfifo(f.Host("C", "pipe.txt").c_str(), 0600), 0);

  ScanDrives(*f.engine, f.owner);

  auto paths = f.owner.ExaminedPaths();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"C:\\link.txt", "C:\\real\\r.txt"}));
}

}  // namespace
}  // namespace tk
