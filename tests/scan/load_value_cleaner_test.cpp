// The start-up value cleanup against the file-backed registry.
#include "scan/load_value_cleaner.h"

#include <gtest/gtest.h>

#include "platform/posix/file_registry.h"
#include "tests/support/recording_owner.h"
#include "tests/support/temp_tree.h"

namespace tk {
namespace {

using platform::RegistryRoot;

struct LoadCase {
  const char* name;
  std::string value;
  bool deleted;
};

TEST(LoadValueCleanerTest, DeletesOnlyValuesNamingTheWormLoader) {
  const std::string padding(500, ' ');
  const std::vector<LoadCase> cases = {
      {"digit one last", "c:\\windows\\rundl1.exe", true},
      {"upper case, digit one first", "C:\\WINDOWS\\RUND1L.EXE", true},
      {"among other programs", "c:\\tools\\a.exe c:\\windows\\system32\\rundl1.exe", true},
      {"the real loader", "C:\\WINDOWS\\rundll32.exe shell32.dll,Control_RunDLL", false},
      {"other programs only", "c:\\tools\\a.exe", false},
      // 511 characters and the zero: the whole value is read.
      {"marker at the end of 512 bytes", std::string(505, ' ') + "rundl1", true},
      // 513 bytes of data cannot be read into the 512-byte buffer.
      {"over 512 bytes", padding + "rundl1.exe" + std::string(2, ' '), false},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempTree tree;
    platform::posix::FileRegistry registry((tree.root() / "registry.reg").string());
    auto key = registry.CreateKey(RegistryRoot::kCurrentUser, kWindowsKeyPath);
    ASSERT_NE(key, nullptr);
    ASSERT_TRUE(key->SetString("load", c.value));
    ASSERT_TRUE(key->SetString("run", "c:\\windows\\rundl1.exe"));

    platform::Services services;
    services.registry = &registry;
    ScanEngine engine(services);
    test::RecordingOwner owner;
    engine.reporter.SetTarget(&owner);
    CleanLoadValue(engine, owner);

    EXPECT_EQ(!key->QueryValue("load", 4096).has_value(), c.deleted);
    EXPECT_TRUE(key->QueryValue("run", 4096).has_value());  // only "load" is looked at
    EXPECT_TRUE(owner.statusHistory.empty());
    // A deleted value is a detection with its reason and outcome.
    ASSERT_EQ(owner.rows.size(), c.deleted ? 1u : 0u);
    if (c.deleted) {
      EXPECT_EQ(owner.rows[0].text, "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows\\load");
      EXPECT_EQ(owner.rows[0].reason, "startup-entry");
      EXPECT_EQ(owner.rows[0].action, RemovalAction::kRemove);
      EXPECT_EQ(owner.rows[0].outcome, ReportCode::kCleaned);
    }
  }
}

TEST(LoadValueCleanerTest, ADeadOwnerOrAMissingKeyChangesNothing) {
  test::TempTree tree;
  platform::posix::FileRegistry registry((tree.root() / "registry.reg").string());
  platform::Services services;
  services.registry = &registry;
  ScanEngine engine(services);
  test::RecordingOwner owner;
  CleanLoadValue(engine, owner);  // no key at all
  EXPECT_FALSE(tree.Exists("registry.reg"));

  auto key = registry.CreateKey(RegistryRoot::kCurrentUser, kWindowsKeyPath);
  ASSERT_TRUE(key->SetString("load", "rundl1.exe"));
  owner.context.ownerAlive = false;
  CleanLoadValue(engine, owner);
  EXPECT_TRUE(key->QueryValue("load", 512).has_value());
}

}  // namespace
}  // namespace tk
