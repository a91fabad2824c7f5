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

// Identify answers what the scan would do with each program, whatever the
// file's total size: a worm is deleted, an infected program restored (where
// its host lies, how many layers come off), a clean one left alone.
TEST(IdentifyCommandTest, AnswersWhatTheScanWouldDo) {
  test::TempTree tree;
  const auto worm = test::PeCarrying(0x5000, test::SetBTestFile(), 1);
  const auto otherWorm = test::PeCarrying(0x4400, test::SetATestFile(), 2);
  const auto bigHost = test::PlainPe(507 * 1024, 3);  // past the identification's size window
  const auto smallHost = test::PlainPe(0x6000, 4);
  const auto trailer = test::InfectionTrailer();
  const size_t wormSize = worm.size();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string line;  // after the file name: the verdict's fields
  };
  const Case cases[] = {
      {"big.exe", test::Concat({worm, bigHost, trailer}),
       "infected\tsignatures-b\tbig.exe\trestore: host at offset " + std::to_string(wormSize) + ", " +
           std::to_string(bigHost.size()) + " bytes, 1 layer"},
      {"small.exe", test::Concat({worm, smallHost, trailer}),
       "infected\tsignatures-b\tsmall.exe\trestore: host at offset " + std::to_string(wormSize) + ", " +
           std::to_string(smallHost.size()) + " bytes, 1 layer"},
      {"twice.exe", test::Concat({worm, otherWorm, smallHost, trailer}),
       "infected\tsignatures-b\ttwice.exe\trestore: host at offset " +
           std::to_string(wormSize + otherWorm.size()) + ", " + std::to_string(smallHost.size()) +
           " bytes, 2 layers"},
      {"wormhost.exe", test::Concat({otherWorm, worm}),
       "worm\tsignatures-a\twormhost.exe\tdelete: what is left after 1 layer removed is the worm "
       "(signatures-b)"},
      {"worm.exe", worm, "worm\tsignatures-b\tworm.exe"},
      {"host.exe", bigHost, "clean\t-\thost.exe"},
  };
  for (const Case& c : cases) {
    tree.Write(c.name, test::AsText(c.bytes));
    test::ShellRun run = Identify(tree, c.name);
    EXPECT_EQ(run.out, c.line + "\n") << c.name;
    EXPECT_EQ(run.exitCode, c.line.starts_with("clean") ? 0 : 1) << c.name;
  }
  EXPECT_EQ(tree.Read("big.exe"), test::AsText(test::Concat({worm, bigHost, trailer})));  // only read

  // --json carries the same.
  test::ShellRun json = Identify(tree, "--json big.exe worm.exe host.exe");
  const std::string bigRow = "{\"action\":\"restore\",\"host_length\":" + std::to_string(bigHost.size()) +
                             ",\"host_offset\":" + std::to_string(wormSize) +
                             ",\"layers\":1,\"path\":\"big.exe\",\"reason\":\"signatures-b\",\"verdict\":\"infected\"}";
  EXPECT_EQ(json.out, bigRow +
                          "\n{\"action\":\"delete\",\"layers\":0,\"path\":\"worm.exe\",\"reason\":"
                          "\"signatures-b\",\"verdict\":\"worm\"}\n"
                          "{\"action\":null,\"layers\":0,\"path\":\"host.exe\",\"reason\":null,\"verdict\":"
                          "\"clean\"}\n");
  EXPECT_EQ(json.exitCode, 1);
}

}  // namespace
}  // namespace tk
