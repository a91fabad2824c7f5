// The unpacker table's fixed order and the dispatcher that walks it.
#include "unpack/unpacker_table.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "platform/file_system.h"
#include "tests/support/test_platform.h"
#include "tests/support/temp_tree.h"

namespace tk {
namespace {

// The table's order is fixed at compile time: the lzma stub unpacker is offered a file first, then
// upx, then fsg. The fourth slot is empty, and the dispatcher passes over empty slots.
TEST(UnpackerTableTest, OffersFilesToTheFamiliesInTheirFixedOrder) {
  static_assert(UnpackerTable.size() == 4);
  EXPECT_EQ(UnpackerTable[0], &UnpackLzmaStub);
  EXPECT_EQ(UnpackerTable[1], &UnpackUpx);
  EXPECT_EQ(UnpackerTable[2], &UnpackFsg);
  EXPECT_EQ(UnpackerTable[3], nullptr);
}

// Test entries leave a file "<output>.<n>" behind when called, so a test can
// see which ran, and return their result.
template <int N, int Result>
int Entry(platform::FileSystem& files, const char*, const char* outputPath) {
  // The marker file is written before the result is returned, so its presence records that the
  // entry was called, whether or not it claimed the file. The input path is ignored.
  files.Open(std::string(outputPath) + "." + std::to_string(N), platform::OpenMode::kWriteTruncate);
  return Result;
}

struct DispatchCase {
  const char* name;
  std::vector<UnpackerEntry> table;
  int expected;
  // The N of each entry expected to run; any entry not listed must leave no marker file.
  std::vector<int> called;
};

TEST(UnpackerTableTest, RunUnpackersStopsAtTheFirstEntryThatReturnsOne) {
  // Only a return of exactly 1 stops the walk. For example, {0, 1, 1} calls entries 0 and 1,
  // returns 1 and leaves no out.2, while 2, -1 and 0 all lead on to the end with a result of 0.
  const std::vector<DispatchCase> cases = {
      {"first wins", {&Entry<0, 1>, &Entry<1, 1>, &Entry<2, 1>, nullptr}, 1, {0}},
      {"zero leads on", {&Entry<0, 0>, &Entry<1, 1>, &Entry<2, 1>, nullptr}, 1, {0, 1}},
      {"only exactly one counts", {&Entry<0, 2>, &Entry<1, -1>, &Entry<2, 0>, nullptr}, 0, {0, 1, 2}},
      {"empty slots are skipped", {nullptr, &Entry<1, 0>, nullptr, &Entry<3, 1>}, 1, {1, 3}},
  };
  for (const DispatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempTree tree;
    // A fresh tree and file system for each case, so marker files from one case can't satisfy the
    // next.
    auto filesOwner = test::NewHostFileSystem({}, tree.root().string());
    platform::FileSystem& files = *filesOwner;
    const std::string out = (tree.root() / "out").string();
    EXPECT_EQ(RunUnpackers(c.table, files, "/nonexistent/in.exe", out.c_str()), c.expected);
    for (int n = 0; n < 4; ++n) {
      bool wasCalled = std::find(c.called.begin(), c.called.end(), n) != c.called.end();
      EXPECT_EQ(tree.Exists("out." + std::to_string(n)), wasCalled) << n;
    }
  }
}

TEST(UnpackerTableTest, NullPathsCallNoEntry) {
  test::TempTree tree;
  auto filesOwner = test::NewHostFileSystem({}, tree.root().string());
  platform::FileSystem& files = *filesOwner;
  const std::string out = (tree.root() / "out").string();
  const std::vector<UnpackerEntry> table = {&Entry<0, 1>};
  // A null input or output path returns 0 before any entry runs.
  EXPECT_EQ(RunUnpackers(table, files, nullptr, out.c_str()), 0);
  EXPECT_EQ(RunUnpackers(table, files, "/in.exe", nullptr), 0);
  EXPECT_FALSE(tree.Exists("out.0"));
  // The shipped table: no entry recognises a file that does not exist.
  EXPECT_EQ(RunUnpackers(files, "/nonexistent/in.exe", out.c_str()), 0);
  // When every shipped unpacker refuses the file, nothing is created at the output path.
  EXPECT_FALSE(tree.Exists("out"));
}

}  // namespace
}  // namespace tk
