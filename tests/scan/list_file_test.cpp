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
  std::unique_ptr<platform::FileSystem> filesOwner = test::NewHostFileSystem({}, tree.Folder("tmp").string());
  platform::FileSystem& files = *filesOwner;
  ScanEngine engine{platform::Services{&files}};
  std::string ListPath() const { return (tree.root() / "tmp" / "~QNTNLST.TXT").string(); }
};

TEST(ListFileTest, ReadsTrimmedPiecesAndWritesThemBack) {
  ListFileFixture f;
  const std::string longLine(1100, 'x');
  f.tree.Write("tmp/~QNTNLST.TXT", "  C:\\a.exe \t\r\n\r\n" + longLine + "\nC:\\b.exe\r\n\x1A" "C:\\after-end.exe\n");
  ReadListFile(f.engine);
  const DetectionList expected = {"C:\\a.exe", "", std::string(510, 'x'), std::string(510, 'x'),
                                  std::string(80, 'x'), "C:\\b.exe"};
  EXPECT_EQ(f.engine.reporter.detections(), expected);

  f.engine.reporter.detections().push_back("C:\\new.exe");
  WriteListFile(f.engine);
  auto text = f.tree.Read("tmp/~QNTNLST.TXT");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "C:\\a.exe\r\n\r\n" + std::string(510, 'x') + "\r\n" + std::string(510, 'x') + "\r\n" +
                       std::string(80, 'x') + "\r\nC:\\b.exe\r\nC:\\new.exe\r\n");
  EXPECT_FALSE(f.tree.Exists("tmp/~QNTNLST.TXT.tk~"));
}

TEST(ListFileTest, NothingIsWrittenForAnEmptyListOrOverAnOversizedFile) {
  ListFileFixture f;
  ReadListFile(f.engine);
  WriteListFile(f.engine);
  EXPECT_FALSE(f.tree.Exists("tmp/~QNTNLST.TXT"));

  // An oversized file is never rewritten.
  f.tree.Write("tmp/~QNTNLST.TXT", "C:\\old.exe\n");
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
