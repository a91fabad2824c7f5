// What the console says when a command line is mistaken, and how its help
// names the values options take.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/shell_command.h"
#include "tests/support/temp_tree.h"

namespace tk {
namespace {

// The console binary in `folder`; standard error only.
test::ShellRun Errors(const test::TempTree& tree, const std::string& arguments) {
  // The program runs from the tree's root with HOME and XDG_RUNTIME_DIR pointed there and
  // WINEPREFIX removed, so it reads nothing of the real user's setup. "2>&1 >/dev/null" first
  // joins standard error to the captured stream and only then sends standard output to /dev/null,
  // so `out` holds just the error text. `arguments` is pasted unquoted, so the shell splits each
  // case's string into words.
  return test::RunShellCommand("cd '" + tree.root().string() + "' && env -u WINEPREFIX HOME='" +
                               tree.root().string() + "' XDG_RUNTIME_DIR='" + tree.root().string() + "' '" TK_CLI_BINARY
                               "' " + arguments + " 2>&1 >/dev/null");
}

// Misspelt commands are answered with the nearest name. An unrelated word gets the whole list of
// commands. A file or a missing path given where a folder is wanted gets its own line, also for
// the value of --drive.
TEST(CommandMessagesTest, MistakesAreNamedWithWhatWasMeant) {
  test::TempTree tree;
  // Both files must exist so the "is a file, not a folder" cases can be reached; "missing" is
  // never created, which gives the "no such folder" cases.
  tree.Write("disk/a.htm", "<p>a</p>");
  tree.Write("notepad.exe", "MZ");
  struct Case {
    const char* arguments;
    const char* message;
  };
  const Case cases[] = {
      {"scann disk", "tarnkiller: unknown command \"scann\"; did you mean \"scan\"?\n"},
      {"identfy notepad.exe", "tarnkiller: unknown command \"identfy\"; did you mean \"identify\"?\n"},
      {"quar list", "tarnkiller: unknown command \"quar\"; did you mean \"quarantine\"?\n"},
      {"sig mach set x", "tarnkiller: unknown command \"sig mach\"; did you mean \"sig match\"?\n"},
      {"frobnicate",
       "tarnkiller: unknown command \"frobnicate\"; the commands are: scan, sig, unpack, images, identify, "
       "quarantine\n"},
      {"scan --skip-processes --report-only notepad.exe",
       "tarnkiller: notepad.exe: is a file, not a folder; `tarnkiller identify FILE` judges a single file\n"},
      {"scan --skip-processes --report-only missing", "tarnkiller: missing: no such folder\n"},
      {"scan --skip-processes --report-only --drive D=missing",
       "tarnkiller: --drive D=missing: no such folder\n"},
      {"scan --skip-processes --report-only --drive D=notepad.exe",
       "tarnkiller: --drive D=notepad.exe: is a file, not a folder; `tarnkiller identify FILE` judges a single "
       "file\n"},
  };
  for (const Case& c : cases) {
    test::ShellRun run = Errors(tree, c.arguments);
    // The whole error text is compared, not searched, so any extra line (usage text, a second
    // message) fails the case.
    EXPECT_EQ(run.out, c.message) << c.arguments;
    // Every mistake in the table, misspelling or unusable path alike, must give exit code 2.
    EXPECT_EQ(run.exitCode, 2) << c.arguments;
  }
}

// Help names what each option takes (DIR, X=DIR, SIZE, DAYS...), never the
// parser's bare type.
TEST(CommandMessagesTest, HelpNamesTheValues) {
  test::TempTree tree;
  const char* commands[] = {"scan",           "identify",         "images",           "unpack",
                            "sig compile",    "sig dump",         "sig match",        "sig test-file",
                            "quarantine list", "quarantine restore", "quarantine delete", "quarantine purge"};
  for (const char* command : commands) {
    // Help is run without a tree or a changed environment; only its standard output is captured.
    test::ShellRun help = test::RunShellCommand("'" TK_CLI_BINARY "' " + std::string(command) + " --help");
    EXPECT_EQ(help.exitCode, 0) << command;
    // The leading space keeps a longer word from matching, such as one that merely ends in the
    // letters INT.
    for (const char* bare : {" TEXT", " FLOAT", " INT", " UINT"}) {
      EXPECT_EQ(help.out.find(bare), std::string::npos) << command << ":\n" << help.out;
    }
  }
  test::ShellRun scan = test::RunShellCommand("'" TK_CLI_BINARY "' scan --help");
  // "DIR ..." checks the placeholder for the repeated folder arguments, and "--drive X=DIR" checks
  // the placeholder for a drive mapping.
  for (const char* named : {"--drive X=DIR", "DIR ...", "--max-filesize SIZE", "--quarantine DIR", "--log FILE"}) {
    EXPECT_NE(scan.out.find(named), std::string::npos) << named;
  }
  test::ShellRun purge = test::RunShellCommand("'" TK_CLI_BINARY "' quarantine purge --help");
  EXPECT_NE(purge.out.find("--older-than DAYS"), std::string::npos) << purge.out;
}

}  // namespace
}  // namespace tk
