// tarnkiller images: the console listing of a file's images and trailer.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/infect_fixtures.h"
#include "tests/support/shell_command.h"
#include "tests/support/temp_tree.h"

namespace tk {
namespace {

// Runs the console binary with its private temporary folder inside `tree`.
test::ShellRun RunCli(const test::TempTree& tree, const std::string& arguments) {
  // HOME and XDG_RUNTIME_DIR point into the tree so the program's working files stay there;
  // standard error is dropped, so out holds only the listing.
  return test::RunShellCommand("env HOME='" + tree.root().string() + "' XDG_RUNTIME_DIR='" + tree.root().string() +
                               "' '" TK_CLI_BINARY "' " + arguments + " 2>/dev/null");
}

TEST(ImagesCommandTest, ListsImagesAndTrailer) {
  test::TempTree tree;
  auto file = test::MakePeImageOfSize(0x4000);
  test::Append(file, test::MakePeImageOfSize(0x1000));
  const std::string trailer = std::string(1, '\0') + test::MarkerWord() + "12345";
  file.insert(file.end(), trailer.begin(), trailer.end());
  const std::string path = tree.Write("infected.exe", file).string();

  test::ShellRun text = RunCli(tree, "images '" + path + "'");
  EXPECT_EQ(text.exitCode, 0);
  // Image 1 starts at 16384 = 0x4000, and the trailer is at 20480 = 0x4000 + 0x1000, where the
  // second built image ends; the 4107 listed for image 1 is 11 bytes past that end, so it reaches
  // past the trailer's start.
  EXPECT_EQ(text.out,
            "images: 2\n"
            "image 0: offset 0, size 16384\n"
            "image 1: offset 16384, size 4107\n"
            "trailer: at 20480\n");

  test::ShellRun json = RunCli(tree, "images --json '" + path + "'");
  EXPECT_EQ(json.exitCode, 0);
  EXPECT_NE(json.out.find("\"images\":[{\"offset\":0,\"size\":16384},{\"offset\":16384,\"size\":4107}]"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"trailer\":20480"), std::string::npos) << json.out;

  // A file with no image still exits 0 and prints both lines, while a missing file exits 2.
  const std::string plain = tree.Write("plain.txt", std::string("not an executable")).string();
  EXPECT_EQ(RunCli(tree, "images '" + plain + "'").out, "images: 0\ntrailer: none\n");
  EXPECT_EQ(RunCli(tree, "images '" + (tree.root() / "missing.exe").string() + "'").exitCode, 2);
}

}  // namespace
}  // namespace tk
