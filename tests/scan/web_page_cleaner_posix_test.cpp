// The cleaned page stays the same file (owner, group, mode, hard links), and
// a name as long as a POSIX name may be is no obstacle.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "scan/web_page_cleaner.h"
#include "tests/support/scan_fixture.h"

namespace tk {
namespace {

using test::ScanFixture;

TEST(WebPageCleanerPosixTest, CleanedPageKeepsOwnerModeAndHardLinks) {
  ScanFixture f;
  f.engine->reporter.SetTarget(&f.owner);
  const std::string infected = "<p><iframe src=tarnpop.example/pop.asp></iframe></p>";
  const std::string cleaned = "<p>" + std::string(infected.size() - 7, ' ') + "</p>";
  f.Write("C", "private.htm", infected);
  const std::string page = f.Host("C", "private.htm");
  ASSERT_EQ(chmod(page.c_str(), 0600), 0);
  // Run as root (as a scan of another user's disk is), the owner must stay the user's.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(page.c_str(), 4321, 4322), 0);
  }
  std::filesystem::create_hard_link(page, f.Host("C", "second-link.html"));
  struct stat before {};
  ASSERT_EQ(stat(page.c_str(), &before), 0);

  CleanWebPage(*f.engine, "C:\\private.htm", "c:\\private.htm");

  struct stat after {};
  ASSERT_EQ(stat(page.c_str(), &after), 0);
  EXPECT_EQ(f.Read("C", "private.htm"), cleaned);
  EXPECT_EQ(f.Read("C", "second-link.html"), cleaned);  // every link sees the cleaned page
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  if (!root) GTEST_LOG_(INFO) << "not root: the owner's change could not be tried";
  ASSERT_EQ(f.owner.rows.size(), 1u);
  EXPECT_EQ(f.owner.rows[0].outcome, ReportCode::kCleaned);
}

TEST(WebPageCleanerPosixTest, APageWhoseNameIsAtTheLengthLimitIsCleaned) {
  ScanFixture f;
  f.engine->reporter.SetTarget(&f.owner);
  const std::string name = std::string(251, 'n') + ".htm";  // 255 bytes, the longest name
  const std::string infected = "<iframe src=tarnpop.example/pop.asp>";
  f.Write("C", name, infected);
  CleanWebPage(*f.engine, "C:\\" + name, "c:\\" + name);
  EXPECT_EQ(f.Read("C", name), std::string(infected.size(), ' '));
  ASSERT_EQ(f.owner.rows.size(), 1u);
  EXPECT_EQ(f.owner.rows[0].outcome, ReportCode::kCleaned);
}

}  // namespace
}  // namespace tk
