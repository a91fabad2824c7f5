// The start-up value cleanup against the file-backed registry.
#include "scan/load_value_cleaner.h"

#include <gtest/gtest.h>

#include "platform/posix/file_registry.h"
#include "tests/support/recording_owner.h"
#include "tests/support/temp_tree.h"

namespace tk {
namespace {

using platform::RegistryRoot;

// One scenario for the "load" value: what it holds before the cleanup, what it should hold after,
// and the entries the report should name as removed, in the order found.
struct LoadCase {
  const char* name;
  std::string value;
  std::optional<std::string> after;  // nothing: the value is deleted
  std::vector<std::string> removed;
};

// Each case gets its own registry file, so one case's leftovers cannot affect the next. After the
// cleanup, the test checks the value, the report row and the untouched "run" value.
TEST(LoadValueCleanerTest, RemovesOnlyTheWormsEntriesOfTheList) {
  // Padding that puts a marker right at the edge of the 512-byte read. For example, 505 spaces
  // plus "rundl1" make 511 characters, and with the zero that is 512 bytes.
  const std::string padding(500, ' ');
  // 500 spaces plus "rundl1.exe" plus 2 spaces make 512 characters, and 513 bytes with the zero,
  // so that value must come through unchanged.
  const std::string tail505(505, ' ');
  const std::vector<LoadCase> cases = {
      {"digit one last", "c:\\windows\\rundl1.exe", std::nullopt, {"c:\\windows\\rundl1.exe"}},
      {"upper case, digit one first", "C:\\WINDOWS\\RUND1L.EXE", std::nullopt, {"C:\\WINDOWS\\RUND1L.EXE"}},
      {"after another program", "c:\\tools\\a.exe c:\\windows\\system32\\rundl1.exe", "c:\\tools\\a.exe",
       {"c:\\windows\\system32\\rundl1.exe"}},
      {"between others, commas kept", "a.exe,rundl1.exe,b.exe", "a.exe,b.exe", {"rundl1.exe"}},
      {"first of three, twice", "rund1l.exe  a.exe rundl1.exe b.exe ", "a.exe b.exe ", {"rund1l.exe", "rundl1.exe"}},
      {"only separators left", " rundl1.exe , ", std::nullopt, {"rundl1.exe"}},
      {"the real loader", "C:\\WINDOWS\\rundll32.exe shell32.dll,Control_RunDLL",
       "C:\\WINDOWS\\rundll32.exe shell32.dll,Control_RunDLL", {}},
      {"other programs only", "c:\\tools\\a.exe", "c:\\tools\\a.exe", {}},
      // 511 characters and the zero: the whole value is read.
      {"marker at the end of 512 bytes", tail505 + "rundl1", std::nullopt, {"rundl1"}},
      // 513 bytes of data cannot be read into the 512-byte buffer.
      {"over 512 bytes", padding + "rundl1.exe" + std::string(2, ' '), padding + "rundl1.exe" + std::string(2, ' '), {}},
  };
  // SCOPED_TRACE tags any failure with the case name, because every case shares the same
  // assertions.
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempTree tree;
    platform::posix::FileRegistry registry((tree.root() / "registry.reg").string());
    auto key = registry.CreateKey(RegistryRoot::kCurrentUser, kWindowsKeyPath);
    ASSERT_NE(key, nullptr);
    ASSERT_TRUE(key->SetString("load", c.value));
    // "run" holds a worm name too, so a cleanup that looked past "load" would show up at the check
    // below.
    ASSERT_TRUE(key->SetString("run", "c:\\windows\\rundl1.exe"));

    platform::Services services;
    services.registry = &registry;
    ScanEngine engine(services);
    test::RecordingOwner owner;
    engine.reporter.SetTarget(&owner);
    CleanLoadValue(engine, owner);

    // The stored string keeps its terminating zero, which is why the expected text gets a '\0'
    // appended.
    auto after = key->QueryValue("load", 4096);
    EXPECT_EQ(after.has_value(), c.after.has_value());
    if (after && c.after) {
      EXPECT_EQ(*after, *c.after + '\0');
    }
    EXPECT_TRUE(key->QueryValue("run", 4096).has_value());  // only "load" is looked at
    // A cleanup must report through detection rows only, and never through status messages.
    EXPECT_TRUE(owner.statusHistory.empty());
    // A removal is a detection with its reason, the removed entries and the outcome.
    ASSERT_EQ(owner.rows.size(), c.removed.empty() ? 0u : 1u);
    if (!c.removed.empty()) {
      // The row names the full key path followed by the value name.
      EXPECT_EQ(owner.rows[0].text, "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows\\load");
      EXPECT_EQ(owner.rows[0].reason, "startup-entry");
      EXPECT_EQ(owner.rows[0].action, RemovalAction::kRemove);
      EXPECT_EQ(owner.rows[0].entries, c.removed);
      EXPECT_EQ(owner.rows[0].outcome, ReportCode::kCleaned);
      // Nothing else was in the value: the value itself went.
      EXPECT_EQ(owner.rows[0].done, c.after ? RemovalAction::kRemove : RemovalAction::kDelete);
    }
  }
}

// The file's fourth line, a qword value, is one the file-backed registry does not understand. Such
// a registry must stay byte for byte as it was, and be reported once as not examined.
TEST(LoadValueCleanerTest, ARegistryThatMustBeLeftAloneIsReportedNotChanged) {
  test::TempTree tree;
  const std::string text =
      "REGEDIT4\r\n[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows]\r\n"
      "\"load\"=\"rundl1.exe\"\r\n\"odd\"=qword:1\r\n";
  const auto file = tree.Write("user.reg", text);
  platform::posix::FileRegistry registry(file.string());
  // The user registry is found by its file path and user name, with no current-user registry set.
  const platform::UserRegistry users[] = {{file.string(), "alice", &registry}};
  platform::Services services;
  services.userRegistries = users;
  ScanEngine engine(services);
  test::RecordingOwner owner;
  engine.reporter.SetTarget(&owner);
  CleanLoadValue(engine, owner);
  CleanLoadValue(engine, owner);  // the cleanup runs before and after the walk
  EXPECT_EQ(tree.Read("user.reg"), text);
  EXPECT_TRUE(owner.rows.empty());
  // Not examined, once, with the line that is not understood.
  ASSERT_EQ(owner.notExamined.size(), 1u);
  // rfind at position 0 tests that the message starts with the file path.
  EXPECT_EQ(owner.notExamined[0].rfind(file.string() + ": ", 0), 0u) << owner.notExamined[0];
  EXPECT_NE(owner.notExamined[0].find("line 4"), std::string::npos) << owner.notExamined[0];
  EXPECT_EQ(engine.reporter.notExaminedCount(), 1u);
}

// Neither a missing key nor an owner that is no longer alive may lead to any write.
TEST(LoadValueCleanerTest, ADeadOwnerOrAMissingKeyChangesNothing) {
  test::TempTree tree;
  platform::posix::FileRegistry registry((tree.root() / "registry.reg").string());
  platform::Services services;
  services.registry = &registry;
  ScanEngine engine(services);
  test::RecordingOwner owner;
  // With no key, the cleanup must not even create the registry file.
  CleanLoadValue(engine, owner);  // no key at all
  EXPECT_FALSE(tree.Exists("registry.reg"));

  auto key = registry.CreateKey(RegistryRoot::kCurrentUser, kWindowsKeyPath);
  ASSERT_TRUE(key->SetString("load", "rundl1.exe"));
  // Once the owner is marked dead, the worm entry is left in place.
  owner.context.ownerAlive = false;
  CleanLoadValue(engine, owner);
  EXPECT_TRUE(key->QueryValue("load", 512).has_value());
}

}  // namespace
}  // namespace tk
