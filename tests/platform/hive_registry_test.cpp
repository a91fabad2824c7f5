// The users' hives of a Windows disk: found on the drives, cleaned through the
// hive library, and left alone when their logs hold changes not yet written.
#include "platform/posix/hive_registry.h"

#include <hivex.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "common/utf16.h"
#include "platform/posix/user_registries.h"
#include "scan/load_value_cleaner.h"
#include "tests/support/recording_owner.h"
#include "tests/support/shell_command.h"
#include "tests/support/temp_tree.h"

namespace tk::platform::posix {
namespace {

// Ends in a slash so that fixture names can be appended directly, as in kFixtures + "minimal.hiv".
const std::string kFixtures = TK_SHARED_FIXTURES "/hives/";

// A user hive made from the minimal fixture with the library's write calls:
// each key path with its text values.
using HiveKeys = std::map<std::string, std::map<std::string, std::string>>;

// Copies the fixture to `to`, then creates each backslash-separated key path below the root,
// reusing keys that already exist. It sets the path's values as REG_SZ in UTF-16LE with a two-byte
// NUL at the end and commits the hive back to the same file. It returns false if the open, any
// key, the value set or the commit fails.
bool BuildHive(const std::filesystem::path& to, const std::string& from, const HiveKeys& keys) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(kFixtures + from, to, std::filesystem::copy_options::overwrite_existing);
  // The copy may carry the fixture's read-only mode; the owner needs write access for the
  // write-mode open below.
  std::filesystem::permissions(to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  hive_h* hive = hivex_open(to.c_str(), HIVEX_OPEN_WRITE);
  if (hive == nullptr) return false;
  bool ok = true;
  for (const auto& [path, values] : keys) {
    hive_node_h node = hivex_root(hive);
    // `<=` lets the last segment, which has no backslash after it, be handled. For
    // "Software\\Other": "Software" ends at 8 and start becomes 9; find gives npos, min gives 14,
    // so "Other" is taken and start becomes 15, which ends the loop.
    for (size_t start = 0; ok && start <= path.size();) {
      size_t end = std::min(path.find('\\', start), path.size());
      std::string name = path.substr(start, end - start);
      hive_node_h child = hivex_node_get_child(hive, node, name.c_str());
      // get_child answers 0 when no such child exists. Reusing the key keeps two paths with a
      // shared prefix from adding a duplicate "Software".
      node = child != 0 ? child : hivex_node_add_child(hive, node, name.c_str());
      // Once a key cannot be made, ok stays false: the inner loop stops, and the set and commit
      // below are skipped.
      ok = node != 0;
      start = end + 1;
    }
    std::vector<std::string> data;
    std::vector<hive_set_value> set;
    // All encoded strings are stored before any pointer into them is taken. Pushing into `data`
    // while filling `set` could reallocate and move the strings, leaving earlier pointers
    // dangling.
    for (const auto& [name, text] : values) data.push_back(*Utf8ToUtf16Le(text) + std::string(2, '\0'));
    size_t i = 0;
    for (const auto& [name, text] : values) {
      // The library's struct holds the name as a non-const char*; `i` walks `data` in the same map
      // order as `values`.
      set.push_back({const_cast<char*>(name.c_str()), hive_t_REG_SZ, data[i].size(), data[i].data()});
      ++i;
    }
    // hivex_node_set_values replaces the node's whole value list, so any value the key already had
    // that is not in `values` is dropped.
    ok = ok && hivex_node_set_values(hive, node, set.size(), set.data(), 0) == 0;
  }
  // A null file name commits back to the file the hive was opened from.
  ok = ok && hivex_commit(hive, nullptr, 0) == 0;
  hivex_close(hive);
  return ok;
}

// Every key and value below the root as "path = name: type bytes", read
// through the library with the names' full lengths (NULs included).
std::vector<std::string> Dump(const std::string& file) {
  std::vector<std::string> lines;
  hive_h* hive = hivex_open(file.c_str(), 0);
  // A single sentinel line makes any comparison against a readable dump fail visibly instead of
  // crashing.
  if (hive == nullptr) return {"(unreadable)"};
  // Depth-first walk on an explicit stack. The root's path is empty, so every key line begins with
  // a backslash.
  std::vector<std::pair<hive_node_h, std::string>> pending = {{hivex_root(hive), ""}};
  while (!pending.empty()) {
    auto [node, path] = pending.back();
    pending.pop_back();
    hive_value_h* values = hivex_node_values(hive, node);
    for (size_t i = 0; values && values[i]; ++i) {
      char* key = hivex_value_key(hive, values[i]);
      hive_type type;
      size_t length = 0;
      char* raw = hivex_value_value(hive, values[i], &type, &length);
      // The key is NUL-terminated, so its length is taken from the library. A name such as
      // "zero\0key" is then kept whole rather than cut at its first NUL.
      lines.push_back(path + " = " + std::string(key, hivex_value_key_len(hive, values[i])) + ": " +
                      std::to_string(type) + " " + std::string(raw ? raw : "", raw ? length : 0));
      std::free(key);
      std::free(raw);
    }
    std::free(values);
    hive_node_h* children = hivex_node_children(hive, node);
    for (size_t i = 0; children && children[i]; ++i) {
      char* name = hivex_node_name(hive, children[i]);
      std::string full = path + "\\" + std::string(name, hivex_node_name_len(hive, children[i]));
      lines.push_back(full);
      pending.emplace_back(children[i], full);
      std::free(name);
    }
    std::free(children);
  }
  hivex_close(hive);
  // Sorting makes the dump independent of the walk order and of the order the hive stores keys in,
  // so two dumps compare line for line.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The prefix of a value line under kWindowsKeyPath. It is used with rfind(…, 0) as a starts-with
// test on dump lines.
std::string KeyOf(std::string_view name) { return "\\" + std::string(kWindowsKeyPath) + " = " + std::string(name); }

bool FixturesPresent() { return std::filesystem::exists(kFixtures + "minimal.hiv"); }

// Sets the header's second sequence number apart from the first, as a hive
// whose logs hold changes not yet written into it has it.
void MarkDirty(const std::filesystem::path& hive) {
  // Opened for both input and output, so the file is not truncated; only the single byte at offset
  // 8 is overwritten.
  std::fstream file(hive, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(8);
  file.put('\x7f');
}

TEST(HiveRegistryTest, AScanOfADiskCleansEveryUsersHiveAndLeavesADirtyOneAlone) {
  if (!FixturesPresent()) GTEST_SKIP() << "shared fixture absent: " << kFixtures << "minimal.hiv";
  test::TempTree tree;
  // Carol's hive is built from Bob's keys; only the dirty mark and the LOG1 file set her apart.
  const std::string windowsKey(kWindowsKeyPath);
  // Alice's load keeps tray.exe once the worm's entry is removed. The load under Software\\Other
  // is outside the Windows key and must stay as it is.
  const HiveKeys alice = {{windowsKey, {{"Device", "Printer,winspool"}, {"load", "c:\\tools\\tray.exe c:\\windows\\rundl1.exe"}}},
                          {"Software\\Other", {{"load", "c:\\windows\\rundl1.exe"}}}};
  // Bob's load names only the worm, in upper case, so the whole value goes, while run stays.
  const HiveKeys bob = {{windowsKey, {{"load", "C:\\WINDOWS\\RUND1L.EXE"}, {"run", "x.exe"}}}};
  const auto aliceHive = tree.root() / "disk/Users/alice/NTUSER.DAT";
  const auto bobHive = tree.root() / "disk/users/Bob/ntuser.dat";
  const auto carolHive = tree.root() / "disk/Documents and Settings/carol/NTUSER.DAT";
  // The default hive sits under the system's config folder rather than a user folder; it is
  // expected to be left untouched and to appear nowhere in the output.
  const auto defaultHive = tree.root() / "disk/WINDOWS/system32/config/default";
  ASSERT_TRUE(BuildHive(aliceHive, "minimal.hiv", alice));
  ASSERT_TRUE(BuildHive(bobHive, "minimal.hiv", bob));
  ASSERT_TRUE(BuildHive(carolHive, "minimal.hiv", bob));
  ASSERT_TRUE(BuildHive(defaultHive, "minimal.hiv", {{windowsKey, {{"load", "a.exe"}}}}));
  MarkDirty(carolHive);
  tree.Write("disk/Documents and Settings/carol/NTUSER.DAT.LOG1", "log");
  const auto aliceBefore = Dump(aliceHive);
  const auto defaultBefore = Dump(defaultHive);
  // Raw bytes rather than a dump, so the check proves the dirty hive was not rewritten at all.
  const auto carolBytes = tree.Read("disk/Documents and Settings/carol/NTUSER.DAT");

  const std::string root = tree.root().string();
  // WINEPREFIX is unset, and HOME and XDG_RUNTIME_DIR point into the tree, so the program's
  // folders land inside it. stderr is discarded so that run.out holds only the JSON.
  test::ShellRun run = test::RunShellCommand("env -u WINEPREFIX HOME='" + root + "' XDG_RUNTIME_DIR='" + root +
                                             "' '" TK_CLI_BINARY "' scan --skip-processes --json '" + root +
                                             "/disk' 2>/dev/null");
  // A registry left alone is a place not examined: the scan is incomplete.
  EXPECT_EQ(run.exitCode, 3) << run.out;

  // Only the worm's entry went; every other key and value is as it was.
  auto expectedAlice = aliceBefore;
  // The expected load line is type 1 (REG_SZ) holding tray.exe in UTF-16LE with its NUL pair.
  // Re-sorting is needed because the new line may order differently.
  for (std::string& line : expectedAlice) {
    if (line.rfind(KeyOf("load"), 0) == 0) line = KeyOf("load") + ": 1 " + *Utf8ToUtf16Le("c:\\tools\\tray.exe") + std::string(2, '\0');
  }
  std::sort(expectedAlice.begin(), expectedAlice.end());
  EXPECT_EQ(Dump(aliceHive), expectedAlice);
  auto bobAfter = Dump(bobHive);
  EXPECT_EQ(std::count_if(bobAfter.begin(), bobAfter.end(), [](const std::string& l) { return l.find(" = load") != std::string::npos; }), 0);
  EXPECT_EQ(std::count_if(bobAfter.begin(), bobAfter.end(), [](const std::string& l) { return l.find(" = run") != std::string::npos; }), 1);
  EXPECT_EQ(Dump(defaultHive), defaultBefore);
  EXPECT_EQ(tree.Read("disk/Documents and Settings/carol/NTUSER.DAT"), carolBytes);

  // Each removal is a detection of the hive's value, kept in the quarantine;
  // the dirty hive is a
  // place not examined; the hive with nothing of the worm gives no row.
  const std::string value = R"(\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows\\load)";
  // These are fragments of the JSON rows. Each must appear somewhere in the output, in any order.
  for (const std::string& expected :
       {R"({"action":"remove","entries":["c:\\windows\\rundl1.exe"],"outcome":"removed","path":")" +
            aliceHive.string() + value + R"(","performed":true,"quarantine":[")",
        R"("outcome":"deleted","path":")" + bobHive.string() + value + R"(","performed":true,"quarantine":[")",
        R"({"path":")" + carolHive.string() + R"(","reason":")",
        std::string("NTUSER.DAT.LOG1) hold changes not yet written into it"),
        std::string(R"("not_examined":1)")}) {
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
  }
  EXPECT_EQ(run.out.find(defaultHive.string()), std::string::npos) << run.out;

  // The quarantine puts Bob's deleted value back into his hive (the worm's
  // entry: only with --force).
  const size_t bobRow = run.out.find(bobHive.string() + value);
  ASSERT_NE(bobRow, std::string::npos);
  // 15 is the length of "quarantine":[" so idAt lands on the id's first character, and the id runs
  // to the next quote.
  const size_t idAt = run.out.find(R"("quarantine":[")", bobRow) + 15;
  const std::string bobId = run.out.substr(idAt, run.out.find('"', idAt) - idAt);
  // stderr is merged here so that a failed restore shows its message.
  test::ShellRun restore = test::RunShellCommand("env -u WINEPREFIX HOME='" + root + "' XDG_RUNTIME_DIR='" + root +
                                                 "' '" TK_CLI_BINARY "' quarantine restore --force " + bobId + " 2>&1");
  EXPECT_EQ(restore.exitCode, 0) << bobId << ": " << restore.out;
  bobAfter = Dump(bobHive);
  // Exactly one load line again after the restore.
  EXPECT_EQ(std::count_if(bobAfter.begin(), bobAfter.end(), [](const std::string& l) { return l.find(" = load") != std::string::npos; }), 1);
}

TEST(HiveRegistryTest, NamesWithNulsAndNonAsciiLettersSurviveAChange) {
  if (!std::filesystem::exists(kFixtures + "special.hiv")) GTEST_SKIP() << "shared fixture absent: " << kFixtures << "special.hiv";
  test::TempTree tree;
  const auto file = tree.root() / "NTUSER.DAT";
  // The comma-separated list loses only its worm entry, leaving keep.exe. The value named Café is
  // UTF-8 in the source and must come through unchanged.
  ASSERT_TRUE(BuildHive(file, "special.hiv",
                        {{std::string(kWindowsKeyPath), {{"load", "rundl1.exe,keep.exe"}, {"Caf\xC3\xA9", "x"}}}}));
  const auto before = Dump(file);
  ASSERT_TRUE(std::any_of(before.begin(), before.end(), [](const std::string& l) {
    // The explicit length of 8 keeps the embedded NUL; without it the search string would stop at
    // "zero".
    return l.find(std::string("zero\0key", 8)) != std::string::npos;
  }));
  HiveRegistry registry(file.string());
  // `users` is viewed by the services, not copied, so it must stay alive until CleanLoadValue
  // returns.
  const UserRegistry users[] = {{file.string(), "u", &registry}};
  Services services;
  services.userRegistries = users;
  ScanEngine engine(services);
  test::RecordingOwner owner;
  engine.reporter.SetTarget(&owner);
  CleanLoadValue(engine, owner);

  // Exactly one row, for the one hive's load value.
  ASSERT_EQ(owner.rows.size(), 1u);
  EXPECT_EQ(owner.rows[0].outcome, ReportCode::kCleaned) << owner.rows[0].why;
  auto expected = before;
  for (std::string& line : expected) {
    if (line.rfind(KeyOf("load"), 0) == 0) line = KeyOf("load") + ": 1 " + *Utf8ToUtf16Le("keep.exe") + std::string(2, '\0');
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Dump(file.string()), expected);
}

TEST(HiveRegistryTest, TheRegistryOptionTakesTheThreeFormsAndRefusesAnythingElse) {
  if (!FixturesPresent()) GTEST_SKIP() << "shared fixture absent: " << kFixtures << "minimal.hiv";
  test::TempTree tree;
  ASSERT_TRUE(BuildHive(tree.root() / "hive.dat", "minimal.hiv", {{std::string(kWindowsKeyPath), {{"load", "rundl1.exe"}}}}));
  // The text forms each carry only their header line, for an export, Wine's user.reg and a
  // UTF-16LE export after its FF FE mark.
  tree.Write("export.reg", "REGEDIT4\r\n");
  tree.Write("user.reg", "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n");
  tree.Write("utf16.reg", "\xFF\xFE" + *Utf8ToUtf16Le("Windows Registry Editor Version 5.00\r\n"));
  // Looks like a key line but has no registry header, so it is refused like a missing file.
  tree.Write("notes.txt", "[HKEY_CURRENT_USER\\Software]\r\n");
  tree.Folder("disk");
  struct Case {
    const char* file;
    int exitCode;
  };
  for (const Case& c : {Case{"hive.dat", 1}, Case{"export.reg", 0}, Case{"user.reg", 0}, Case{"utf16.reg", 0},
                        Case{"notes.txt", 2}, Case{"missing.reg", 2}}) {
    SCOPED_TRACE(c.file);
    const std::string root = tree.root().string();
    // Compares equal for missing.reg as well, since it stays absent.
    const auto before = tree.Read(c.file);
    test::ShellRun run = test::RunShellCommand("env -u WINEPREFIX HOME='" + root + "' XDG_RUNTIME_DIR='" + root +
                                               "' '" TK_CLI_BINARY "' scan --skip-processes --registry '" + root +
                                               "/" + c.file + "' '" + root + "/disk' 2>&1");
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
    if (c.exitCode == 2) {
      EXPECT_EQ(tree.Read(c.file), before);
      EXPECT_NE(run.out.find("registry"), std::string::npos) << run.out;
    }
  }
  // The count fits the five keys of kWindowsKeyPath added by BuildHive, with no load value line
  // left in the hive.
  EXPECT_EQ(Dump((tree.root() / "hive.dat").string()).size(), Dump(kFixtures + "minimal.hiv").size() + 5);
}

}  // namespace
}  // namespace tk::platform::posix
