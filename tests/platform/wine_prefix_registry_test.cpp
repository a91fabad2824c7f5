// A Wine prefix's registry is cleaned in its file when no Wine server runs for
// the prefix, and through the prefix's own Wine while one does.
#include "platform/posix/wine_prefix_registry.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/posix/file_registry.h"
#include "scan/load_value_cleaner.h"
#include "tests/support/recording_owner.h"
#include "tests/support/shell_command.h"

namespace tk::platform::posix {
namespace {

constexpr const char* kWine = "/usr/lib/wine/wine64";
constexpr const char* kWineServer = "/usr/lib/wine/wineserver";
// The prefix folder is wiped and rebuilt by PrefixReady whenever its marker is missing, so it must
// be a folder only these tests use.
const std::string kPrefix = TK_WINE_TEST_PREFIX;
constexpr const char* kInfected = "c:\\tools\\tray.exe c:\\windows\\rundl1.exe";
constexpr const char* kCleaned = "c:\\tools\\tray.exe";

// Sets the prefix for one shell command, silences Wine's debug output and empties the overrides
// for mscoree and mshtml, which disables those two DLLs in the prefix.
std::string InPrefix(const std::string& command) {
  return "WINEPREFIX='" + kPrefix + "' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' " + command;
}

// One prefix for every run of the suite, made once (wineboot takes a while).
bool PrefixReady(std::string* why) {
  // The marker is touched only at the end of a build, so its presence means an earlier run already
  // built the prefix and the slow build is skipped.
  if (std::filesystem::exists(kPrefix + "/tk-ready")) return true;
  // With no marker, whatever is in the folder is treated as a half-made prefix and removed before
  // the rebuild.
  std::filesystem::remove_all(kPrefix);
  test::RunShellCommand(InPrefix(std::string("timeout 300 ") + kWine + " wineboot -i >/dev/null 2>&1; " +
                                                       kWineServer + " -w; touch '" + kPrefix + "/tk-ready'"));
  if (std::filesystem::exists(kPrefix + "/user.reg")) return true;
  *why = "wineboot made no prefix at " + kPrefix;
  return false;
}

// Asks the prefix's own reg tool, so it sees what a running server holds rather than the file;
// errors go to /dev/null, so an absent value gives output without the value.
std::string RegQueryLoad() {
  return test::RunShellCommand(InPrefix(std::string(kWine) +
                                        " reg query 'HKEY_CURRENT_USER\\Software\\Microsoft\\Windows NT\\"
                                        "CurrentVersion\\Windows' /v load 2>/dev/null"))
      .out;
}

// Points one user registry at the prefix's user.reg, served through `registry`, and runs the
// load-value cleaner; exactly one report row must come back, and it must say cleaned (its reason
// is printed otherwise).
void Clean(Registry& registry) {
  const UserRegistry users[] = {{kPrefix + "/user.reg", "", &registry}};
  Services services;
  services.userRegistries = users;
  ScanEngine engine(services);
  test::RecordingOwner owner;
  engine.reporter.SetTarget(&owner);
  CleanLoadValue(engine, owner);
  ASSERT_EQ(owner.rows.size(), 1u);
  EXPECT_EQ(owner.rows[0].outcome, ReportCode::kCleaned) << owner.rows[0].why;
}

TEST(WinePrefixRegistryTest, CleansUserRegWithAndWithoutARunningServer) {
  if (access(kWine, X_OK) != 0 || access(kWineServer, X_OK) != 0) {
    GTEST_SKIP() << "wine64 is not installed (" << kWine << "); scripts/test-windows.sh installs it";
  }
  std::string why;
  if (!PrefixReady(&why)) GTEST_SKIP() << "no Wine prefix could be made: " << why;
  test::RunShellCommand(InPrefix(std::string(kWineServer) + " -k 2>/dev/null; " + kWineServer + " -w"));
  ASSERT_FALSE(WineServerRuns(kPrefix));

  // No server: the file is changed directly, and only in the one value.
  {
    FileRegistry file(kPrefix + "/user.reg");
    auto key = file.CreateKey(RegistryRoot::kCurrentUser, kWindowsKeyPath);
    ASSERT_NE(key, nullptr);
    ASSERT_TRUE(key->SetString("load", kInfected));
  }
  const auto before = test::RunShellCommand("cat '" + kPrefix + "/user.reg'").out;
  auto registry = OpenWinePrefixRegistry(kPrefix);
  Clean(*registry);
  std::string expected = before;
  const std::string infectedLine = "\"load\"=\"c:\\\\tools\\\\tray.exe c:\\\\windows\\\\rundl1.exe\"";
  ASSERT_NE(expected.find(infectedLine), std::string::npos);
  expected.replace(expected.find(infectedLine), infectedLine.size(), "\"load\"=\"c:\\\\tools\\\\tray.exe\"");
  EXPECT_EQ(test::RunShellCommand("cat '" + kPrefix + "/user.reg'").out, expected);

  // A running server holds the registry: the change goes through its reg.
  test::RunShellCommand(InPrefix(std::string(kWineServer) + " -p10 </dev/null >/dev/null 2>&1"));
  // /f overwrites without asking, putting the infected value back through the running server
  // rather than into the file.
  test::RunShellCommand(InPrefix(std::string(kWine) +
                                 " reg add 'HKEY_CURRENT_USER\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows'"
                                 " /v load /t REG_SZ /d '" + kInfected + "' /f >/dev/null 2>&1"));
  ASSERT_TRUE(WineServerRuns(kPrefix));
  ASSERT_NE(RegQueryLoad().find("rundl1"), std::string::npos);
  Clean(*registry);
  const std::string seen = RegQueryLoad();
  EXPECT_NE(seen.find(kCleaned), std::string::npos) << seen;
  EXPECT_EQ(seen.find("rundl1"), std::string::npos) << seen;
  // The server writes its registry out when it ends; the entry stays gone.
  test::RunShellCommand(InPrefix(std::string(kWineServer) + " -k 2>/dev/null; " + kWineServer + " -w"));
  FileRegistry file(kPrefix + "/user.reg");
  auto key = file.OpenKey(RegistryRoot::kCurrentUser, kWindowsKeyPath);
  ASSERT_NE(key, nullptr);
  // The stored REG_SZ data carries its terminating NUL, hence kCleaned plus '\0'; 512 is the
  // largest size accepted for the value.
  EXPECT_EQ(key->QueryValue("load", 512), std::string(kCleaned) + '\0');
}

}  // namespace
}  // namespace tk::platform::posix
