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
  // The link to a file is left alone; its file is met at its own place.
  EXPECT_EQ(paths, (std::vector<std::string>{"C:\\real\\r.txt"}));
}

TEST(DriveWalkTest, NothingOutsideTheWalkedFoldersIsRead) {
  ScanFixture f;
  test::UseStandInMatchers(f.owner.context);
  f.engine->reporter.SetTarget(&f.owner);
  // A folder beside drive C:'s, with a dated marker file and an infected page.
  const std::string marker = "2007-01-01";
  const std::string page = "<iframe src=tarnpop.example/pop.asp></iframe>";
  const auto outside = f.tree.root() / "outside";
  std::filesystem::create_directories(outside);
  f.tree.Write("outside/_desktop.ini", marker);
  f.tree.Write("outside/victim.htm", page);
  // Names that read as "..\outside\..." once a backslash is a separator,
  // and links to the same files.
  f.Write("C", "..\\outside\\_desktop.ini", marker);
  f.Write("C", "..\\outside\\victim.htm", page);
  f.Write("C", "sub/a:b.htm", page);  // a colon: not a Windows name either
  std::filesystem::create_symlink(outside / "victim.htm", f.tree.root() / "C" / "link.htm");
  std::filesystem::create_symlink(outside / "_desktop.ini", f.tree.root() / "C" / "_desktop.ini");

  ScanDrives(*f.engine, f.owner);

  EXPECT_EQ(f.tree.Read("outside/_desktop.ini"), marker);
  EXPECT_EQ(f.tree.Read("outside/victim.htm"), page);
  EXPECT_TRUE(std::filesystem::is_symlink(f.tree.root() / "C" / "link.htm"));
  EXPECT_TRUE(std::filesystem::is_symlink(f.tree.root() / "C" / "_desktop.ini"));
  EXPECT_EQ(f.Read("C", "sub/a:b.htm"), page);
  EXPECT_TRUE(f.owner.rows.empty());
  // Told as not examined, in the host's form (the names' backslashes kept).
  const std::string why = ": the name cannot stand in a Windows path";
  auto skipped = f.owner.notExamined;
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<std::string>{f.Host("C", "..\\outside\\_desktop.ini") + why,
                                               f.Host("C", "..\\outside\\victim.htm") + why,
                                               f.Host("C", "sub/a:b.htm") + why}));
}

}  // namespace
}  // namespace tk
