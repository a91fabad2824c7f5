// tarnkiller identify, run as the program it is.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/pe_builder.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_marker.h"
#include "tests/support/worm_files.h"

namespace tk {
namespace {

struct CommandRun {
  std::string out;
  int exitCode = -1;
};

// Runs the program in `folder` with a private temporary and state folder there.
CommandRun Identify(const test::TempTree& tree, const std::string& arguments) {
  const std::string root = tree.root().string();
  std::filesystem::create_directories(tree.root() / "run");
  const std::string command = "cd '" + root + "' && XDG_RUNTIME_DIR='" + root + "/run' HOME='" + root +
                              "' '" TK_CLI_BINARY "' identify " + arguments + " 2>/dev/null";
  CommandRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char chunk[256];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) run.out.append(chunk, n);
  int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(IdentifyCommandTest, PrintsWhatDecidedAndExitsOneWhenAnyFileIsTheWorm) {
  test::TempTree tree;
  tree.Write("worm.exe", test::PeCarrying(0x5000, test::SetBTestFile(), 1));
  tree.Write("flipped.exe", test::PeCarrying(0x5000, test::SetATestFile(), 2));
  tree.Write("clean.exe", test::PlainPe(0x5000, 3));

  CommandRun mixed = Identify(tree, "worm.exe clean.exe flipped.exe");
  EXPECT_EQ(mixed.out, "worm\tsignatures-b\tworm.exe\nclean\t-\tclean.exe\nworm\tsignatures-a\tflipped.exe\n");
  EXPECT_EQ(mixed.exitCode, 1);

  CommandRun clean = Identify(tree, "clean.exe");
  EXPECT_EQ(clean.out, "clean\t-\tclean.exe\n");
  EXPECT_EQ(clean.exitCode, 0);
}

}  // namespace
}  // namespace tk
