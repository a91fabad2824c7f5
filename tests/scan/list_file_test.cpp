// The list file: what a run reads from it and writes back.
#include "scan/list_file.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "tests/support/test_platform.h"
#include "tests/support/temp_tree.h"

namespace tk {
namespace {

struct ListFileFixture {
  test::TempTree tree;
  std::unique_ptr<platform::FileSystem> filesOwner =
      test::NewHostFileSystem({}, tree.Folder("tmp").string(), tree.Folder("state").string());
  platform::FileSystem& files = *filesOwner;
  ScanEngine engine{platform::Services{&files}};
  std::string ListPath() const { return (tree.root() / "state" / "~QNTNLST.TXT").string(); }
};

TEST(ListFileTest, ReadsTrimmedPiecesAndWritesThemBack) {
  ListFileFixture f;
  const std::string longLine(1100, 'x');
  f.tree.Write("state/~QNTNLST.TXT", "  C:\\a.exe \t\r\n\r\n" + longLine + "\nC:\\b.exe\r\n\x1A" "C:\\after-end.exe\n");
  ReadListFile(f.engine);
  const DetectionList expected = {"C:\\a.exe", "", std::string(510, 'x'), std::string(510, 'x'),
                                  std::string(80, 'x'), "C:\\b.exe"};
  EXPECT_EQ(f.engine.reporter.detections(), expected);

  f.engine.reporter.detections().push_back("C:\\new.exe");
  WriteListFile(f.engine);
  auto text = f.tree.Read("state/~QNTNLST.TXT");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "C:\\a.exe\r\n\r\n" + std::string(510, 'x') + "\r\n" + std::string(510, 'x') + "\r\n" +
                       std::string(80, 'x') + "\r\nC:\\b.exe\r\nC:\\new.exe\r\n");
  EXPECT_FALSE(f.tree.Exists("state/~QNTNLST.TXT.tk~"));
}

TEST(ListFileTest, TheListAndTheSamplesFoundLiveInTheStateFolderNotTheTemporaryOne) {
  ListFileFixture f;
  f.tree.Write("tmp/~QNTNLST.TXT", "C:\\left-in-temp.exe\r\n");
  f.engine.reporter.detections().push_back("C:\\w.exe");
  f.engine.foundSamples = {{"C:\\w.exe", {0x4400, 0x1234ABCD}}};
  WriteListFile(f.engine);
  EXPECT_EQ(f.tree.Read("state/~QNTNLST.TXT"), "C:\\w.exe\r\n");
  EXPECT_EQ(f.tree.Read("state/~QNTNSUM.TXT"), "17408 1234abcd C:\\w.exe\n");
  EXPECT_EQ(f.tree.Read("tmp/~QNTNLST.TXT"), "C:\\left-in-temp.exe\r\n");

  // The next program start reads both back.
  ScanEngine next{platform::Services{&f.files}};
  ReadListFile(next);
  EXPECT_EQ(next.reporter.detections(), DetectionList{"C:\\w.exe"});
  EXPECT_EQ(next.rememberedSamples, f.engine.foundSamples);
}

TEST(ListFileTest, NothingIsWrittenForAnEmptyListOrOverAnOversizedFile) {
  ListFileFixture f;
  ReadListFile(f.engine);
  WriteListFile(f.engine);
  EXPECT_FALSE(f.tree.Exists("state/~QNTNLST.TXT"));

  // An oversized file is never rewritten.
  f.tree.Write("state/~QNTNLST.TXT", "C:\\old.exe\n");
  std::filesystem::resize_file(f.ListPath(), kMaxListFileSize + 1);
  f.engine.reporter.detections().push_back("C:\\new.exe");
  WriteListFile(f.engine);
  EXPECT_EQ(std::filesystem::file_size(f.ListPath()), kMaxListFileSize + 1);

  // At exactly the limit it is rewritten.
  std::filesystem::resize_file(f.ListPath(), kMaxListFileSize);
  WriteListFile(f.engine);
  EXPECT_LT(std::filesystem::file_size(f.ListPath()), kMaxListFileSize);
}

}  // namespace
}  // namespace tk
