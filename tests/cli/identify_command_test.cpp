// tarnkiller identify, run as the program it is.

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/crc32.h"
#include "tests/support/pe_builder.h"
#include "tests/support/shell_command.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_marker.h"
#include "tests/support/worm_files.h"

namespace tk {
namespace {

// Runs the program in `folder` with a private temporary and state folder there.
test::ShellRun Identify(const test::TempTree& tree, const std::string& arguments) {
  const std::string root = tree.root().string();
  std::filesystem::create_directories(tree.root() / "run");
  return test::RunShellCommand("cd '" + root + "' && XDG_RUNTIME_DIR='" + root + "/run' HOME='" + root +
                               "' env -u XDG_STATE_HOME '" TK_CLI_BINARY "' identify " + arguments + " 2>/dev/null");
}

TEST(IdentifyCommandTest, PrintsWhatDecidedAndExitsOneWhenAnyFileIsTheWorm) {
  test::TempTree tree;
  tree.Write("worm.exe", test::PeCarrying(0x5000, test::SetBTestFile(), 1));
  tree.Write("flipped.exe", test::PeCarrying(0x5000, test::SetATestFile(), 2));
  tree.Write("clean.exe", test::PlainPe(0x5000, 3));

  test::ShellRun mixed = Identify(tree, "worm.exe clean.exe flipped.exe");
  EXPECT_EQ(mixed.out, "worm\tsignatures-b\tworm.exe\nclean\t-\tclean.exe\nworm\tsignatures-a\tflipped.exe\n");
  EXPECT_EQ(mixed.exitCode, 1);

  test::ShellRun clean = Identify(tree, "clean.exe");
  EXPECT_EQ(clean.out, "clean\t-\tclean.exe\n");
  EXPECT_EQ(clean.exitCode, 0);
}

TEST(IdentifyCommandTest, KnowsTheSamplesRememberedInTheStateFolder) {
  test::TempTree tree;
  // A worm program no signature finds, noted by an earlier scan that found it running.
  const auto worm = test::PlainPe(0x4400, 4);
  tree.Write("copy.exe", worm);
  tree.Write("reinstalled.exe", test::PlainPe(0x4400, 5));
  const std::string ran = (tree.root() / "reinstalled.exe").string();
  const std::string list = ran + "\r\n";
  char pair[32];
  std::snprintf(pair, sizeof pair, "%u %08x ", 0x4400u, Crc32(worm.data(), worm.size()));
  // Remembered in ~/.local/state/tarnkiller: the runtime folder is emptied at logout.
  tree.Write(".local/state/tarnkiller/~QNTNLST.TXT", list);
  tree.Write(".local/state/tarnkiller/~QNTNSUM.TXT", std::string(pair) + ran + "\n");

  test::ShellRun run = Identify(tree, "copy.exe reinstalled.exe");
  EXPECT_EQ(run.out, "worm\tknown-sample\tcopy.exe\nclean\t-\treinstalled.exe\n");
  EXPECT_EQ(run.exitCode, 1);
}

}  // namespace
}  // namespace tk
