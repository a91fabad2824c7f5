// The file services of the host (POSIX or Win32) over mapped test drives:
// the behaviour the engine relies on, the same on both.
#include "platform/file_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "tests/support/temp_tree.h"
#include "tests/support/test_platform.h"

namespace tk::platform {
namespace {

// Copies the text's bytes one for one, so Bytes("EL") is the two-byte buffer that Write is checked
// against.
std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Each test gets a fresh temporary tree and a host platform over it, so a tree path such as
// "C/a.txt" appears on the platform as "C:\a.txt".
class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "CD" maps drives C and D onto the tree's C and D folders, and the drive-type test expects
    // every other letter to be missing.
    host_ = test::MakeTestPlatform(tree_, "CD");
    ASSERT_NE(host_, nullptr);
    // fs_ is borrowed from host_, which owns it, so it stays valid only while host_ lives.
    fs_ = host_->Services().files;
  }

  // Returns "<missing>" when the file cannot be read, so an expectation on the text fails with a
  // readable value instead of dereferencing nothing.
  std::string ReadText(std::string_view path) {
    auto bytes = ReadWholeFile(*fs_, path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
  }

  // name -> (isDirectory, isDirectoryLink) of one listing, dot entries apart.
  std::map<std::string, std::pair<bool, bool>> List(std::string_view pattern, int* dots = nullptr) {
    // Keyed by name, so a name listed twice would collapse into one entry; the tests catch that
    // through their size checks.
    std::map<std::string, std::pair<bool, bool>> entries;
    auto listing = fs_->Enumerate(pattern);
    // A null listing counts as a failed expectation and yields an empty map, so the test goes on.
    EXPECT_NE(listing, nullptr) << pattern;
    if (!listing) return entries;
    DirEntry entry;
    while (listing->Next(entry)) {
      // Dot entries must report as directories; they are counted in *dots when asked and are kept
      // out of the map.
      if (entry.isDotEntry) {
        EXPECT_TRUE(entry.isDirectory) << entry.name;
        if (dots) ++*dots;
        continue;
      }
      entries[entry.name] = {entry.isDirectory, entry.isDirectoryLink};
    }
    return entries;
  }

  test::TempTree tree_;
  std::unique_ptr<HostPlatform> host_;
  FileSystem* fs_ = nullptr;
};

// Drive letters match without regard to case, as the lowercase "d:\" shows.
TEST_F(FileSystemTest, MappedDrivesAreFixedAndOthersDoNotExist) {
  EXPECT_EQ(fs_->DriveTypeOf("C:\\"), DriveType::kFixed);
  EXPECT_EQ(fs_->DriveTypeOf("d:\\"), DriveType::kFixed);
  EXPECT_EQ(fs_->DriveTypeOf("E:\\"), DriveType::kNoRootDir);
  EXPECT_EQ(fs_->DriveTypeOf("Z:\\"), DriveType::kNoRootDir);
}

TEST_F(FileSystemTest, EnumerationListsFilesAndFoldersOnce) {
  tree_.Write("C/a.txt", "a");
  tree_.Write("C/sub/b.htm", "b");
  tree_.Folder("C/empty");
  int dots = 0;
  auto root = List("C:\\*.*", &dots);
  // Three entries: the empty folder counts, while the file inside sub does not show at the root.
  EXPECT_EQ(root.size(), 3u);
  EXPECT_EQ(root["a.txt"], std::make_pair(false, false));
  EXPECT_EQ(root["sub"], std::make_pair(true, false));
  EXPECT_EQ(root["empty"], std::make_pair(true, false));
  auto sub = List("C:\\sub\\*.*", &dots);
  EXPECT_EQ(sub.size(), 1u);
  EXPECT_TRUE(sub.count("b.htm"));
  // A missing folder or an unmapped drive gives no listing at all rather than an empty one.
  EXPECT_EQ(fs_->Enumerate("C:\\missing\\*.*"), nullptr);
  EXPECT_EQ(fs_->Enumerate("E:\\*.*"), nullptr);
}

TEST_F(FileSystemTest, LinksToFoldersAreFlaggedNotFollowed) {
  tree_.Write("D/outside/secret.txt", "x");
  std::string why;
  // When the host cannot make a directory link here, the test is skipped rather than failed.
  if (!test::MakeDirectoryLink(tree_.root() / "D" / "outside", tree_.root() / "C" / "link", &why)) {
    GTEST_SKIP() << "this host cannot make a directory link here: " << why;
  }
  auto root = List("C:\\*.*");
  ASSERT_TRUE(root.count("link"));
  EXPECT_EQ(root["link"], std::make_pair(true, true));
}

TEST_F(FileSystemTest, OpenModes) {
  tree_.Write("C/f.bin", "hello");
  EXPECT_EQ(fs_->Open("C:\\none.bin", OpenMode::kRead), nullptr);
  EXPECT_EQ(fs_->Open("C:\\none.bin", OpenMode::kReadWrite), nullptr);
  // kWriteNew refuses a file that exists and leaves its content alone, as the next read shows.
  EXPECT_EQ(fs_->Open("C:\\f.bin", OpenMode::kWriteNew), nullptr);  // exists
  EXPECT_EQ(ReadText("C:\\f.bin"), "hello");
  tree_.Folder("C/dir");
  EXPECT_EQ(fs_->Open("C:\\dir", OpenMode::kRead), nullptr);

  {  // read-write keeps the length and writes at the position
    // The enclosing scope closes the file before its text is read back.
    auto file = fs_->Open("C:\\f.bin", OpenMode::kReadWrite);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->Length(), 5u);
    // Writing "EL" at offset 1 over "hello" gives "hELlo"; the length stays 5 because read-write
    // does not truncate.
    ASSERT_TRUE(file->Seek(1));
    EXPECT_EQ(file->Write(Bytes("EL")), 2u);
  }
  EXPECT_EQ(ReadText("C:\\f.bin"), "hELlo");
  EXPECT_TRUE(WriteWholeFile(*fs_, "C:\\f.bin", Bytes("new")));  // truncates
  // Forward slashes and a lowercase drive letter name the same file.
  EXPECT_EQ(ReadText("c:/f.bin"), "new");
  auto fresh = fs_->Open("C:\\dir\\fresh.bin", OpenMode::kWriteNew);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->Write(Bytes("1234")), 4u);
  // The file is closed before it is read through the tree, so the four bytes are on disk by then.
  fresh.reset();
  EXPECT_EQ(tree_.Read("C/dir/fresh.bin"), "1234");
}

TEST_F(FileSystemTest, TruncateCutsOrZeroExtendsAndKeepsThePosition) {
  tree_.Write("C/t.bin", "0123456789");
  auto file = fs_->Open("C:\\t.bin", OpenMode::kReadWrite);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->Seek(2));
  // Truncating to 4 leaves the position at 2, so the next read returns the two bytes "23".
  ASSERT_TRUE(file->Truncate(4));
  EXPECT_EQ(file->Length(), 4u);
  std::vector<uint8_t> two(2);
  EXPECT_EQ(file->Read(two), 2u);  // still at offset 2
  EXPECT_EQ(std::string(two.begin(), two.end()), "23");
  // Growing to 6 fills the new bytes with zeros, giving "0123" followed by two NULs.
  ASSERT_TRUE(file->Truncate(6));
  file.reset();
  EXPECT_EQ(tree_.Read("C/t.bin"), std::string("0123\0\0", 6));
}

TEST_F(FileSystemTest, CopyMoveReplaceAndRemove) {
  tree_.Write("C/a", "A");
  tree_.Write("C/b", "B");
  // Without the overwrite flag, a copy onto an existing file fails and leaves the target as it
  // was.
  EXPECT_FALSE(fs_->Copy("C:\\a", "C:\\b", false));
  EXPECT_EQ(ReadText("C:\\b"), "B");
  EXPECT_TRUE(fs_->Copy("C:\\a", "C:\\b", true));
  EXPECT_EQ(ReadText("C:\\b"), "A");
  // Copying also works across mapped drives.
  EXPECT_TRUE(fs_->Copy("C:\\a", "D:\\a2", false));  // to another drive
  EXPECT_EQ(ReadText("D:\\a2"), "A");
  // A missing source fails even with overwrite allowed.
  EXPECT_FALSE(fs_->Copy("C:\\none", "C:\\c", true));

  // Restores b, which the overwriting copy turned into "A", so the move below meets an existing
  // file.
  tree_.Write("C/b", "B");
  EXPECT_FALSE(fs_->Move("C:\\a", "C:\\b"));  // never over an existing file
  EXPECT_EQ(ReadText("C:\\a"), "A");
  EXPECT_EQ(ReadText("C:\\b"), "B");
  EXPECT_TRUE(fs_->Move("C:\\a", "C:\\moved"));
  EXPECT_FALSE(fs_->Exists("C:\\a"));
  EXPECT_EQ(ReadText("C:\\moved"), "A");

  // Replace moves the source over an existing target: the target takes the source's content and
  // the source is gone.
  EXPECT_TRUE(fs_->Replace("C:\\moved", "C:\\b"));
  EXPECT_EQ(ReadText("C:\\b"), "A");
  EXPECT_FALSE(fs_->Exists("C:\\moved"));

  EXPECT_TRUE(fs_->Remove("C:\\b"));
  EXPECT_FALSE(fs_->Exists("C:\\b"));
  // Removing a file that no longer exists reports failure.
  EXPECT_FALSE(fs_->Remove("C:\\b"));
}

TEST_F(FileSystemTest, NormalAttributesLetAReadOnlyFileBeRemoved) {
  auto path = tree_.Write("C/ro.txt", "r");
  // Drops every write bit on the host file, making it read-only.
  std::filesystem::permissions(path, std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                         std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
  // Normal attributes make the file writable again, so it opens read-write and can be removed; on
  // a missing file the call fails.
  EXPECT_TRUE(fs_->SetNormalAttributes("C:\\ro.txt"));
  EXPECT_NE(fs_->Open("C:\\ro.txt", OpenMode::kReadWrite), nullptr);
  EXPECT_TRUE(fs_->Remove("C:\\ro.txt"));
  EXPECT_FALSE(fs_->SetNormalAttributes("C:\\ro.txt"));
}

TEST_F(FileSystemTest, TempFolderIsAHostFolderOutsideTheMappedDrives) {
  std::string temp = fs_->TempFolder();
  ASSERT_FALSE(temp.empty());
  // The folder ends with a separator, so a file name is appended to it directly.
  EXPECT_TRUE(temp.back() == '\\' || temp.back() == '/') << temp;
  ASSERT_TRUE(WriteWholeFile(*fs_, temp + "!!tntmp", Bytes("w")));
  // The test platform keeps the temp folder in the tree's "temp" folder, beside the drive folders
  // rather than inside one.
  EXPECT_EQ(tree_.Read("temp/!!tntmp"), "w");
  EXPECT_TRUE(fs_->Copy(temp + "!!tntmp", "C:\\copied", false));
  EXPECT_EQ(tree_.Read("C/copied"), "w");
  // The platform also accepts a host path that leads to a file under a mapped drive.
  EXPECT_EQ(ReadText(test::HostPathText(tree_.root() / "C" / "copied")), "w");
}

}  // namespace
}  // namespace tk::platform
