// The drive walk: which drives, which order, what is never followed.
#include "scan/drive_walk.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/forwarding_file_system.h"
#include "tests/support/scan_fixture.h"

namespace tk {
namespace {

using test::ScanFixture;

// Drives A and B each hold an f.txt that must not show up, and the empty folder adds no path; the
// list is sorted because the order across drives is not what is checked.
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
  // Stop is set at the first status report, so of the ten files in nested and top folders only the
  // one whose status was reported is examined.
  f.owner.onStatus = [&](const std::string&) { f.owner.context.stopRequested = true; };
  ScanDrives(*f.engine, f.owner);
  EXPECT_EQ(f.owner.ExaminedPaths().size(), 1u);
}

TEST(DriveWalkTest, UnlistableDirectoryIsPassedOver) {
  ScanFixture f;
  test::UseStandInMatchers(f.owner.context);
  f.engine->reporter.SetTarget(&f.owner);
  // Neither a missing folder nor an unmapped drive letter can be listed, and neither may give any
  // status report.
  WalkDirectory(*f.engine, f.owner, "C:\\does-not-exist");
  WalkDirectory(*f.engine, f.owner, "Q:\\");
  EXPECT_TRUE(f.owner.statusHistory.empty());
}

// The host's file services, except that files named "*.cloud" are listed as
// placeholders whose data is not on the disk, and opening one is counted.
class CloudFiles final : public test::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  // Counts opens of any path ending in .cloud; the test expects it to stay zero.
  int placeholdersOpened = 0;

  std::unique_ptr<platform::DirectoryEnumeration> Enumerate(std::string_view pattern) override {
    auto listing = real().Enumerate(pattern);
    // A failed listing stays null, so the walk still sees that the folder could not be listed.
    return listing ? std::make_unique<Listing>(std::move(listing)) : nullptr;
  }
  std::unique_ptr<platform::File> Open(std::string_view path, platform::OpenMode mode) override {
    if (path.ends_with(".cloud")) ++placeholdersOpened;
    return real().Open(path, mode);
  }

 private:
  class Listing final : public platform::DirectoryEnumeration {
   public:
    explicit Listing(std::unique_ptr<platform::DirectoryEnumeration> inner) : inner_(std::move(inner)) {}
    bool Next(platform::DirEntry& entry) override {
      if (!inner_->Next(entry)) return false;
      // Only files are marked; a folder whose name ends in .cloud is still walked into.
      entry.dataNotLocal = !entry.isDirectory && entry.name.ends_with(".cloud");
      return true;
    }

   private:
    std::unique_ptr<platform::DirectoryEnumeration> inner_;
  };
};

TEST(DriveWalkTest, FilesWhoseDataIsNotLocalAreReportedNotOpened) {
  ScanFixture f;
  test::UseStandInMatchers(f.owner.context);
  f.engine->reporter.SetTarget(&f.owner);
  f.Write("C", "Documents/report.exe.cloud", "MZ");
  f.Write("C", "Documents/local.txt", "x");
  CloudFiles cloud(*f.engine->services.files);
  // The services are swapped after the files are written, so only the scan goes through
  // CloudFiles.
  f.engine->services.files = &cloud;

  ScanDrives(*f.engine, f.owner);

  EXPECT_EQ(f.owner.ExaminedPaths(), std::vector<std::string>{"C:\\Documents\\local.txt"});
  EXPECT_EQ(cloud.placeholdersOpened, 0);
  // The placeholder is told as not examined, with the reason kFileNotLocal, its path and zero, and
  // the reporter counts it once.
  const std::vector<test::RecordingOwner::Unexamined> expected = {
      {NotExaminedReason::kFileNotLocal, "C:\\Documents\\report.exe.cloud", 0}};
  EXPECT_EQ(f.owner.unexamined, expected);
  EXPECT_EQ(f.engine->reporter.notExaminedCount(NotExaminedReason::kFileNotLocal), 1u);
}

}  // namespace
}  // namespace tk
