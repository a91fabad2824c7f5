// The console scan runs every stage: the registry file it is given is
// cleaned and worm programs are deleted.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/posix/file_registry.h"
#include "scan/load_value_cleaner.h"
#include "tests/support/pe_builder.h"
#include "tests/support/shell_command.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_marker.h"
#include "tests/support/worm_files.h"

namespace tk {
namespace {

// Runs the console scan with --skip-processes and the given arguments as one shell line, so
// callers wrap paths in single quotes. Standard error goes to /dev/null, standard output is
// appended to *out, and the exit code is returned.
int RunScan(const test::TempTree& tree, const std::string& arguments, std::string* out) {
  const std::string root = tree.root().string();
  // WINEPREFIX is removed, and HOME and XDG_RUNTIME_DIR point at the tree root. The scan then sees
  // the temporary tree, not the environment of whoever runs the test.
  test::ShellRun run = test::RunShellCommand("env -u WINEPREFIX HOME='" + root + "' XDG_RUNTIME_DIR='" + root +
                                             "' '" TK_CLI_BINARY "' scan --skip-processes " + arguments +
                                             " 2>/dev/null");
  out->append(run.out);
  return run.exitCode;
}

TEST(ScanStagesCommandTest, CleansTheGivenRegistryFileAndDeletesWormPrograms) {
  test::TempTree tree;
  // Only worm.exe carries the set-B test bytes, so the scan should detect and delete it and leave
  // clean.exe alone.
  tree.Write("disk/worm.exe", test::PeCarrying(0x5000, test::SetBTestFile(), 1));
  tree.Write("disk/clean.exe", test::PlainPe(0x5000, 2));
  const std::string registryFile = (tree.root() / "reg" / "user.reg").string();
  {
    // This writer lives in its own block, so it is gone before the command opens the same file.
    platform::posix::FileRegistry registry(registryFile);
    auto key = registry.CreateKey(platform::RegistryRoot::kCurrentUser, kWindowsKeyPath);
    ASSERT_NE(key, nullptr);
    // The load value holds a single startup entry, which the scan's registry stage is expected to
    // remove.
    ASSERT_TRUE(key->SetString("load", "c:\\windows\\rundl1.exe"));
  }

  std::string out;
  // Exit code 1 is what the scan returns here with detections.
  EXPECT_EQ(RunScan(tree, "--registry '" + registryFile + "' '" + (tree.root() / "disk").string() + "'", &out), 1);
  EXPECT_NE(out.find("detected: " + (tree.root() / "disk" / "worm.exe").string()), std::string::npos) << out;
  EXPECT_FALSE(tree.Exists("disk/worm.exe"));
  EXPECT_TRUE(tree.Exists("disk/clean.exe"));
  // A fresh FileRegistry reads back what the scan left in the file.
  platform::posix::FileRegistry registry(registryFile);
  auto key = registry.OpenKey(platform::RegistryRoot::kCurrentUser, kWindowsKeyPath);
  ASSERT_NE(key, nullptr);
  // The value held only one entry, so after cleaning it is gone, not left empty.
  EXPECT_EQ(key->QueryValue("load", 512), std::nullopt);
}

TEST(ScanStagesCommandTest, SaysWhichStartUpEntriesItRemovedAndKeepsTheOthers) {
  struct Case {
    const char* options;
    std::vector<std::string> expected;  // lines the output holds
  };
  // One case checks the plain text line and one checks the --json fields of the same detection.
  const std::vector<Case> cases = {
      {"", {"detected: REG\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows\\load (startup-entry: "
            "c:\\windows\\rundl1.exe): removed - "}},
      {"--json",
       {"\"type\":\"detection\"",
        R"("path":"REG\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows\\load")",
        "\"reason\":\"startup-entry\"", "\"action\":\"remove\"",
        "\"entries\":[\"c:\\\\windows\\\\rundl1.exe\"]", "\"outcome\":\"removed\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    test::TempTree tree;
    tree.Folder("disk");
    // Here load holds two entries, tray.exe then rundl1.exe. Only rundl1.exe is reported, and the
    // value is rewritten with just tray.exe.
    const std::string registryFile = tree.Write("user.reg",
                                                "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Microsoft\\"
                                                "Windows NT\\CurrentVersion\\Windows]\r\n"
                                                "\"load\"=\"c:\\\\tools\\\\tray.exe c:\\\\windows\\\\rundl1.exe\"\r\n")
                                         .string();
    std::string out;
    EXPECT_EQ(RunScan(tree, std::string(c.options) + " --registry '" + registryFile + "' '" +
                                (tree.root() / "disk").string() + "'",
                      &out),
              1);
    for (std::string line : c.expected) {
      // Each expected line uses "REG" in place of the registry file path. For example,
      // "REG\Software\..." becomes "<root>/user.reg\Software\...", so the reported path is the
      // file followed by the key path.
      if (size_t at = line.find("REG"); at != std::string::npos) line.replace(at, 3, registryFile);
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    // The file is compared byte for byte: the header and CRLF line ends stay, and only the removed
    // entry disappears from the load string.
    EXPECT_EQ(tree.Read("user.reg"), "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Microsoft\\"
                                     "Windows NT\\CurrentVersion\\Windows]\r\n"
                                     "\"load\"=\"c:\\\\tools\\\\tray.exe\"\r\n");
  }
}

}  // namespace
}  // namespace tk
