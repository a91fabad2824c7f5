// The users' hives of a disk given to the Windows console as a folder: found
// on it, read and changed through Win32 handles in place, and changed only
// when the second reader sees exactly the intended change. Wine's offline-
// hive call is a stub that reads no hive, so the change itself is proven
// here by a stand-in reader (the project's own); the system's reader is
// checked to fail safely under Wine (nothing written).
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "platform/hive/offline_hive_registry.h"
#include "platform/host_platform.h"
#include "platform/win32/offline_hive_check.h"
#include "platform/win32/win32_hive_file.h"
#include "platform/win32/wide_path.h"
#include "platform/win32/win32_user_hives.h"
#include "scan/load_value_cleaner.h"
#include "tests/support/hive_builder.h"
#include "tests/support/hive_dump.h"
#include "tests/support/recording_owner.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_platform.h"

namespace tk::platform::win32 {
namespace {

using hive::HiveDump;
using hive::HiveRead;
using test::RegText;
using test::TestHive;
using test::TestHiveValue;

const std::string kWindows = "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::vector<uint8_t> ReadBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::filesystem::path& file, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

uint64_t FileIndex(const std::filesystem::path& file) {
  HANDLE handle = CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &info);
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  return ok ? (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow : 0;
}

// The project's reader standing in for the system's. `tamper` changes what
// it reports of the second hive it reads (the changed one); `fail` fails.
class StandInReader final : public HiveDumpReader {
 public:
  StandInReader(std::function<void(HiveDump&)> tamper, bool fail) : tamper_(std::move(tamper)), fail_(fail) {}
  HiveRead<HiveDump> Dump(const std::string& file) override {
    if (fail_) return HiveRead<HiveDump>::Fail("the stand-in reader fails");
    auto dump = test::ProjectReaderDump(ReadBytes(std::filesystem::path(WideFromUtf8(file))));
    if (++reads_ == 2 && tamper_ && dump.value) tamper_(*dump.value);
    return dump;
  }

 private:
  std::function<void(HiveDump&)> tamper_;
  bool fail_;
  int reads_ = 0;
};

using ReaderMaker = std::function<std::unique_ptr<HiveDumpReader>()>;

ReaderMaker StandIn(std::function<void(HiveDump&)> tamper = nullptr, bool fail = false) {
  return [=] { return std::make_unique<StandInReader>(tamper, fail); };
}

struct Cleanup {
  std::vector<test::RecordingOwner::Row> rows;
  std::vector<std::string> notExamined;
  std::string Text() const {
    std::string text;
    for (const auto& row : rows) text += row.text + " | " + row.why + "\n";
    for (const auto& place : notExamined) text += place + "\n";
    return text;
  }
};

Cleanup CleanHives(const std::vector<std::string>& files, const ReaderMaker& reader, const std::string& work) {
  std::vector<std::unique_ptr<Registry>> registries;
  std::vector<UserRegistry> users;
  for (const std::string& file : files) {
    registries.push_back(std::make_unique<hive::OfflineHiveRegistry>(
        OpenWin32HiveFile(file), std::make_unique<OfflineHiveCheck>(work, reader())));
    users.push_back({file, "u", registries.back().get()});
  }
  Services services;
  services.userRegistries = users;
  ScanEngine engine(services);
  test::RecordingOwner owner;
  engine.reporter.SetTarget(&owner);
  CleanLoadValue(engine, owner);
  return {owner.rows, owner.notExamined};
}

// The reading without the values named load, and load's entries.
HiveDump WithoutLoad(HiveDump dump) {
  std::erase_if(dump, [](const hive::HiveDumpEntry& e) { return !e.isKey && e.name == u"load"; });
  return dump;
}
HiveDump LoadOf(const HiveDump& dump) {
  HiveDump load;
  for (const auto& e : dump) {
    if (!e.isKey && e.name == u"load") load.push_back(e);
  }
  return load;
}

HiveDump DumpOf(const std::vector<uint8_t>& bytes) {
  auto dump = test::ProjectReaderDump(bytes);
  return dump.value.value_or(HiveDump{});
}

bool FolderEmpty(const std::filesystem::path& folder) {
  return std::filesystem::directory_iterator(folder) == std::filesystem::directory_iterator();
}

const std::vector<TestHiveValue> kNormal = {{"Device", 1, RegText(u"Printer,winspool")},
                                            {"load", 1, RegText(u"c:\\tools\\tray.exe c:\\windows\\rundl1.exe")}};

TEST(Win32OfflineHiveTest, AHiveIsChangedInPlaceOnlyAsProvenOrLeftAsItWas) {
  auto windows = [](TestHive& h) { return h.cells.at(kWindows); };
  struct Case {
    const char* name;
    std::vector<TestHiveValue> values;
    std::function<void(TestHive&)> spoil;
    ReaderMaker reader;
    std::optional<std::string> load;  // load's data afterwards (changed); nothing: deleted
    const char* left;                 // the hive left as it was, with a row saying this
  };
  const std::vector<Case> cases = {
      {"an ordinary hive", kNormal, nullptr, StandIn(), RegText(u"c:\\tools\\tray.exe"), nullptr},
      {"load alone is deleted", {{"load", 2, RegText(u"C:\\WINDOWS\\RUND1L.EXE")}}, nullptr, StandIn(), std::nullopt,
       nullptr},
      {"the value list names load twice", kNormal,
       [&](TestHive& h) { h.Put32(TestHive::At(windows(h).valueList), windows(h).values[1]); }, StandIn(), {},
       "names one value twice"},
      {"the header's length goes past the file", kNormal,
       [](TestHive& h) { h.Put32(0x28, h.Get32(0x28) + 4096), h.Seal(); }, StandIn(), {}, "past the file's end"},
      {"an unreadable subkey list on the way to load", kNormal,
       [](TestHive& h) { h.Put32(TestHive::At(h.cells.at("Software\\Microsoft\\Windows NT").key) + 0x1C, 0x7FFFFFF8); },
       StandIn(), {}, "outside the bins"},
      {"the second reader fails", kNormal, nullptr, StandIn(nullptr, true), {}, "the stand-in reader fails"},
      {"the second reader sees another value changed too", kNormal, nullptr,
       StandIn([](HiveDump& d) { d[1].data = "x"; }), {}, "not proven right"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempTree tree;
    TestHive hive = test::BuildTestHive(test::UserHiveWith(c.values));
    if (c.spoil) c.spoil(hive);
    const auto file = tree.root() / "NTUSER.DAT";
    WriteBytes(file, hive.bytes);
    const auto work = tree.Folder("work");
    const uint64_t index = FileIndex(file);

    Cleanup cleanup = CleanHives({file.string()}, c.reader, work.string());

    const auto after = ReadBytes(file);
    ASSERT_FALSE(cleanup.rows.empty() && cleanup.notExamined.empty());
    if (c.left == nullptr) {
      ASSERT_EQ(cleanup.rows.size(), 1u) << cleanup.Text();
      EXPECT_EQ(cleanup.rows[0].outcome, ReportCode::kCleaned) << cleanup.Text();
      EXPECT_EQ(WithoutLoad(DumpOf(after)), WithoutLoad(DumpOf(hive.bytes)));
      const HiveDump load = LoadOf(DumpOf(after));
      if (c.load) {
        ASSERT_EQ(load.size(), 1u);
        EXPECT_EQ(load[0].data, *c.load);
      } else {
        EXPECT_TRUE(load.empty());
      }
      // Written in place: the same file, as long as it was.
      EXPECT_EQ(FileIndex(file), index);
      EXPECT_EQ(after.size(), hive.bytes.size());
    } else {
      EXPECT_EQ(after, hive.bytes);
      EXPECT_NE(cleanup.Text().find(c.left), std::string::npos) << cleanup.Text();
    }
    EXPECT_TRUE(FolderEmpty(work)) << "a private copy was left behind";
  }
}

// The system's offline-hive call proves the change on Windows; Wine's stub
// reads nothing, and nothing may be written then.
TEST(Win32OfflineHiveTest, TheSystemsReaderProvesTheChangeOrTheHiveIsLeftAlone) {
  test::TempTree tree;
  const TestHive hive = test::BuildTestHive(test::UserHiveWith(kNormal));
  const auto file = tree.root() / "NTUSER.DAT";
  WriteBytes(file, hive.bytes);
  const auto work = tree.Folder("work");
  Cleanup cleanup = CleanHives({file.string()}, [] { return SystemHiveReader(); }, work.string());
  ASSERT_EQ(cleanup.rows.size(), 1u) << cleanup.Text();
  if (UnderWine()) {
    EXPECT_EQ(cleanup.rows[0].outcome, ReportCode::kCleanFailed) << cleanup.Text();
    EXPECT_NE(cleanup.Text().find("not proven right"), std::string::npos) << cleanup.Text();
    EXPECT_EQ(ReadBytes(file), hive.bytes);
  } else {
    EXPECT_EQ(cleanup.rows[0].outcome, ReportCode::kCleaned) << cleanup.Text();
    EXPECT_EQ(WithoutLoad(DumpOf(ReadBytes(file))), WithoutLoad(DumpOf(hive.bytes)));
  }
  EXPECT_TRUE(FolderEmpty(work)) << "a private copy was left behind";
}

// The hives of a disk folder are found as on POSIX; a folder link is not
// entered, and a hive's name on a reparse point or a folder is reported,
// never followed or read. The host hands them to the scan beside the
// running system's own registry.
TEST(Win32OfflineHiveTest, TheHivesOfADiskFolderAreFoundAndWhatIsNotAFileIsReported) {
  test::TempTree tree;
  const TestHive hive = test::BuildTestHive(test::UserHiveWith(kNormal));
  const auto disk = tree.root() / "disk";
  for (const char* place : {"Users/alice/NTUSER.DAT", "users/Bob/ntuser.dat",
                            "Documents and Settings/carol/NTUSER.DAT", "WINDOWS/system32/config/default",
                            "outside/u/NTUSER.DAT"}) {
    WriteBytes(disk / place, hive.bytes);
  }
  tree.Folder("disk/Users/folder/NTUSER.DAT");
  tree.Folder("disk/Users/reparse");
  std::string why;
  const bool links = test::MakeDirectoryLink(disk / "outside", disk / "Users" / "linked", &why) &&
                     test::MakeDirectoryLink(disk / "outside", disk / "Users" / "reparse" / "NTUSER.DAT", &why);

  std::set<std::string> found;
  std::vector<std::string> files;
  for (const FoundHive& h : FindUserHives(disk.string())) {
    found.insert(std::filesystem::relative(std::filesystem::path(WideFromUtf8(h.file)), disk).generic_string() + " " + h.user);
    files.push_back(h.file);
  }
  // Bob's folder went into the one Users folder: the names are the system's.
  std::set<std::string> expected = {"Users/alice/NTUSER.DAT alice", "Users/Bob/ntuser.dat Bob",
                                    "Users/folder/NTUSER.DAT folder", "Documents and Settings/carol/NTUSER.DAT carol",
                                    "WINDOWS/system32/config/default .DEFAULT"};
  if (links) expected.insert("Users/reparse/NTUSER.DAT reparse");
  EXPECT_EQ(found, expected);

  Cleanup cleanup = CleanHives(files, StandIn(), tree.Folder("work").string());
  EXPECT_NE(cleanup.Text().find("a folder, not a hive file"), std::string::npos) << cleanup.Text();
  if (links) {
    EXPECT_NE(cleanup.Text().find("a reparse point"), std::string::npos) << cleanup.Text();
  } else {
    std::printf("no folder link could be made (%s): links not checked\n", why.c_str());
  }
  EXPECT_EQ(ReadBytes(disk / "outside/u/NTUSER.DAT"), hive.bytes);
  EXPECT_EQ(cleanup.notExamined.size(), links ? 2u : 1u) << cleanup.Text();

  // The host takes the disk's hives, after the running system's own current
  // user; a folder holding the running Windows gives none.
  HostOptions options;
  options.tempFolder = tree.Folder("temp").string();
  options.diskFolders = {disk.string()};
  std::string error;
  auto host = CreateHostPlatform(options, &error);
  ASSERT_TRUE(host) << error;
  const Services services = host->Services();
  ASSERT_EQ(services.userRegistries.size(), files.size() + 1);
  EXPECT_EQ(services.userRegistries[0].location, "HKEY_CURRENT_USER");
  EXPECT_EQ(services.userRegistries[1].location, files[0]);
  EXPECT_NE(services.registry, nullptr);
  EXPECT_FALSE(HoldsRunningWindows(disk.string()));
  wchar_t system[MAX_PATH + 1];
  ASSERT_GT(GetSystemWindowsDirectoryW(system, MAX_PATH + 1), 3u);
  EXPECT_TRUE(HoldsRunningWindows(Utf8FromWide(std::wstring(system, 3))));

  // A hive file given (a value kept from it going back) stands in for the
  // running system's registry, which is then out of reach.
  options.diskFolders.clear();
  options.registryFile = (disk / "Users/alice/NTUSER.DAT").string();
  auto restoring = CreateHostPlatform(options, &error);
  ASSERT_TRUE(restoring) << error;
  EXPECT_EQ(restoring->Services().registry, nullptr);
  ASSERT_EQ(restoring->Services().userRegistries.size(), 1u);
  EXPECT_EQ(restoring->Services().userRegistries[0].location, options.registryFile);
}

}  // namespace
}  // namespace tk::platform::win32
