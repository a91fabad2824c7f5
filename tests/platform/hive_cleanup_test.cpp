// The start-up value cleanup on hives built byte by byte, hostile ones among
// them: a hive is changed only as intended, or left byte for byte as it was
// with a row saying why, and the cleanup goes on to the next hive.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/posix/hive_independent_check.h"
#include "platform/posix/hive_registry.h"
#include "platform/posix/user_registries.h"
#include "scan/load_value_cleaner.h"
#include "tests/support/hive_builder.h"
#include "tests/support/recording_owner.h"
#include "tests/support/shell_command.h"
#include "tests/support/temp_tree.h"

namespace tk::platform::posix {
namespace {

using namespace std::string_literals;

using test::RegText;
using test::TestHive;
using test::TestHiveValue;

// The start-up key's path, in the form that keys the test hive's cell map.
const std::string kWindows = "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
const std::string kWorm = "c:\\windows\\rundl1.exe";

// Reads the whole file as raw bytes; a missing file gives an empty vector.
std::vector<uint8_t> ReadBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Truncates first, so a shorter hive written over a longer one leaves no old tail behind.
void WriteBytes(const std::filesystem::path& file, const std::vector<uint8_t>& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A hive that the independent reader refuses dumps to a single "unreadable" line, so comparing it
// with a good dump fails instead of matching another empty result.
std::vector<std::string> DumpOf(const std::vector<uint8_t>& bytes) {
  std::string error;
  auto lines = IndependentDump(bytes, &error);
  if (!error.empty()) return {"unreadable: " + error};
  return lines;
}

// The dump without the lines of values named `name` (exact, as stored).
std::vector<std::string> Without(std::vector<std::string> lines, const std::string& name) {
  // The marker carries the name's byte length, so the match is exact and case-sensitive: "load"
  // removes neither "Load" nor "load\0x".
  const std::string marker = " = " + std::to_string(name.size()) + ":" + name + " type ";
  std::erase_if(lines, [&](const std::string& line) { return line.find(marker) != std::string::npos; });
  return lines;
}

std::vector<std::string> LinesOf(const std::vector<std::string>& lines, const std::string& name) {
  const std::string marker = " = " + std::to_string(name.size()) + ":" + name + " type ";
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    // Cutting 3 characters past the marker's start drops " = ", so a found line begins with the
    // length and the name, the form that ValueLine builds.
    if (line.find(marker) != std::string::npos) found.push_back(line.substr(line.find(marker) + 3));
  }
  return found;
}

// For example, ValueLine("load", 1, "ab") gives "4:load type 1 2:ab"; the length prefixes keep
// embedded NULs in the data unambiguous.
std::string ValueLine(const std::string& name, uint32_t type, const std::string& data) {
  return std::to_string(name.size()) + ":" + name + " type " + std::to_string(type) + " " +
         std::to_string(data.size()) + ":" + data;
}

struct Cleanup {
  std::vector<test::RecordingOwner::Row> rows;
  std::vector<std::string> notExamined;
};

Cleanup CleanHives(const std::vector<std::string>& files) {
  // The registries sit behind unique_ptr so their addresses stay put while the vector grows; each
  // user entry keeps a raw pointer to one of them.
  std::vector<std::unique_ptr<HiveRegistry>> registries;
  std::vector<UserRegistry> users;
  for (const std::string& file : files) {
    registries.push_back(std::make_unique<HiveRegistry>(file));
    // Every hive gets the same user name, "u".
    users.push_back({file, "u", registries.back().get()});
  }
  Services services;
  services.userRegistries = users;
  ScanEngine engine(services);
  test::RecordingOwner owner;
  // Rows and places not examined go to the recording owner and are copied out after the cleanup.
  engine.reporter.SetTarget(&owner);
  CleanLoadValue(engine, owner);
  return {owner.rows, owner.notExamined};
}

// Joins all rows with their reasons, and all places not examined, into one text that is searched
// for the expected reason and printed when a check fails.
std::string AllText(const Cleanup& cleanup) {
  std::string text;
  for (const auto& row : cleanup.rows) text += row.text + " | " + row.why + "\n";
  for (const auto& place : cleanup.notExamined) text += place + "\n";
  return text;
}

// What a case expects: the worm's entry taken out (the rest of the value
// kept, as `load`'s type), or the hive left byte for byte with a row whose
// text holds `why`.
struct Expect {
  // Set for a shortened value and for a deleted one alike; deleted then says that load must be
  // gone.
  bool changed = false;
  uint32_t type = 1;
  std::string data;  // load's data afterwards; none when deleted
  bool deleted = false;
  std::string why;

  // kTrayKept below is Changed(1, "c:\tools\tray.exe" in UTF-16): the worm's path and the space
  // before it are cut from load's text.
  static Expect Changed(uint32_t type, std::string data) { return {true, type, std::move(data), false, {}}; }
  static Expect Deleted() { return {true, 0, {}, true, {}}; }
  static Expect Left(std::string why) { return {false, 0, {}, false, std::move(why)}; }
};

struct Case {
  const char* name;
  std::vector<TestHiveValue> values;  // of the start-up key
  // Damages the built hive's bytes in place before the hive is written; null for an unspoiled
  // hive.
  std::function<void(TestHive&)> spoil;
  Expect expect;
};

// Device comes first and load second, which is why the cases use values[1] and data[1] for load.
const std::vector<TestHiveValue> kNormal = {{"Device", 1, RegText(u"Printer,winspool")},
                                            {"load", 1, RegText(u"c:\\tools\\tray.exe c:\\windows\\rundl1.exe")}};
const Expect kTrayKept = Expect::Changed(1, RegText(u"c:\\tools\\tray.exe"));

// Every case runs in its own temporary tree, so no file from one case is seen by the next.
void RunCase(const Case& c) {
  SCOPED_TRACE(c.name);
  test::TempTree tree;
  TestHive hive = test::BuildTestHive(test::UserHiveWith(c.values));
  // Spoil runs on the built bytes after the cell map was recorded, so its offsets point into an
  // otherwise well-formed hive.
  if (c.spoil) c.spoil(hive);
  // A hive that reads well and holds no worm, cleaned after the hostile one.
  TestHive other = test::BuildTestHive(test::UserHiveWith({{"load", 1, RegText(u"c:\\windows\\rund1l.exe")}}));
  // Both files go into one run with the spoiled hive first, so a refusal on it must not stop the
  // cleanup before other.DAT.
  const auto file = tree.root() / "NTUSER.DAT";
  const auto otherFile = tree.root() / "other.DAT";
  WriteBytes(file, hive.bytes);
  WriteBytes(otherFile, other.bytes);
  // The dump of the spoiled hive as written, which the result is compared against.
  const auto before = DumpOf(hive.bytes);

  Cleanup cleanup = CleanHives({file.string(), otherFile.string()});

  const auto after = ReadBytes(file);
  if (c.expect.changed) {
    // Every line except load's must be as before, so nothing else in the hive was touched.
    EXPECT_EQ(Without(DumpOf(after), "load"), Without(before, "load")) << AllText(cleanup);
    const auto load = LinesOf(DumpOf(after), "load");
    if (c.expect.deleted) {
      EXPECT_TRUE(load.empty());
    } else {
      EXPECT_EQ(load, std::vector<std::string>{ValueLine("load", c.expect.type, c.expect.data)}) << AllText(cleanup);
    }
    // The change is made within the file's existing size.
    EXPECT_EQ(after.size(), hive.bytes.size());
  } else {
    // A refused hive must be left exactly as written, byte for byte.
    EXPECT_EQ(after, hive.bytes);
    EXPECT_NE(AllText(cleanup).find(c.expect.why), std::string::npos) << AllText(cleanup);
  }
  // Whatever the first hive held, the second one was cleaned.
  EXPECT_TRUE(LinesOf(DumpOf(ReadBytes(otherFile)), "load").empty()) << AllText(cleanup);
}

TEST(HiveCleanupTest, AHiveIsChangedOnlyAsIntendedOrLeftAsItWas) {
  // Offsets within a key record, named for the value count and the value list's offset that the
  // cases overwrite.
  const uint32_t kListCount = 0x24;
  const uint32_t kListOffset = 0x28;
  // Returns a copy of the start-up key's recorded cells.
  auto windows = [](TestHive& h) { return h.cells.at(kWindows); };
  // Each case damages one structure and expects either the cleanup to work past a fault it need
  // not read, or the hive left as it was with a row naming the fault. The header-length cases
  // rewrite the 32-bit length at 0x28 and call Seal. In the binary case the cut keeps type 3 and
  // the final NUL: the 20 bytes of "c:\a.exe rundl1.exe" plus NUL become the 9 bytes of "c:\a.exe"
  // plus NUL.
  const std::vector<Case> cases = {
      {"an ordinary hive", kNormal, nullptr, kTrayKept},
      {"load alone is deleted", {{"load", 2, RegText(u"C:\\WINDOWS\\RUND1L.EXE")}}, nullptr, Expect::Deleted()},
      {"the value list names load twice", kNormal,
       [&](TestHive& h) { h.Put32(TestHive::At(windows(h).valueList), windows(h).values[1]); },
       Expect::Left("names one value twice")},
      {"two values share one data cell", kNormal,
       [&](TestHive& h) { h.Put32(TestHive::At(windows(h).values[0]) + 8, windows(h).data[1]); },
       Expect::Left("share a cell")},
      {"the header's length is not a multiple of 4096", kNormal,
       [](TestHive& h) { h.Put32(0x28, h.Get32(0x28) + 512), h.Seal(); }, Expect::Left("multiple of 4096")},
      {"the header's length is one bin more than the file (a copy cut short)", kNormal,
       [](TestHive& h) { h.Put32(0x28, h.Get32(0x28) + 4096), h.Seal(); }, Expect::Left("past the file's end")},
      {"the header's length goes far past the file", kNormal,
       [](TestHive& h) { h.Put32(0x28, h.Get32(0x28) + (1u << 20)), h.Seal(); },
       Expect::Left("past the file's end")},
      {"the header's length leaves the last bins out", kNormal,
       [](TestHive& h) { h.Put32(0x28, 4096), h.Seal(); }, Expect::Left("leaves bins out")},
      {"a neighbour's data cell is another key's record", kNormal,
       [&](TestHive& h) { h.Put32(TestHive::At(windows(h).values[0]) + 8, h.cells.at("Software\\Classes").key); },
       kTrayKept},
      {"a 20,000-byte neighbour in segments and a type outside the usual ones",
       {kNormal[1], {"Blob", 3, std::string(20000, 'z')}, {"Odd", 16, "abcdef"}}, nullptr, kTrayKept},
      {"a segment list longer than its cell", kNormal,
       [](TestHive& h) {
         // The damaged cell belongs to Software\Classes rather than to the start-up key, yet the
         // hive is still expected to be left as it was.
         const uint32_t db = h.cells.at("Software\\Classes").data[1];
         // Rewrites the cell's first four bytes as the letters "db" followed by a count of 200 in
         // the upper half, more segments than the cell holds.
         h.Put32(TestHive::At(db), 'd' | 'b' << 8 | 200u << 16);
       },
       Expect::Left("segment list longer than its cell")},
      {"an unreadable subkey list on the way to load", kNormal,
       [](TestHive& h) { h.Put32(TestHive::At(h.cells.at("Software\\Microsoft\\Windows NT").key) + 0x1C, 0x7FFFFFF8); },
       Expect::Left("an offset outside the bins")},
      {"a value count past its list", kNormal,
       [&](TestHive& h) { h.Put32(TestHive::At(windows(h).key) + kListCount, 4000); },
       Expect::Left("value list longer than its cell")},
      {"no value list at all", kNormal,
       [&](TestHive& h) { h.Put32(TestHive::At(windows(h).key) + kListOffset, 0xFFFFFFFF); },
       Expect::Left("outside the bins")},
      {"a binary load holding text stays binary",
       {{"load", 3, std::string("c:\\a.exe rundl1.exe\0", 20)}}, nullptr, Expect::Changed(3, std::string("c:\\a.exe\0", 9))},
  };
  for (const Case& c : cases) RunCase(c);
}

// Names and texts that a reader comparing C strings, or stopping at the
// first name it cannot decode, would get wrong.
TEST(HiveCleanupTest, TheWormsEntryIsFoundWhateverItsNeighboursHold) {
  // These two bytes are the UTF-16LE unit D800, a high surrogate with no low surrogate after it.
  const std::string loneSurrogate("\x00\xD8", 2);
  // Puts the given keys first among Microsoft's subkeys, so a reader meets them before Windows NT.
  auto withSubkeys = [](std::vector<test::TestHiveKey> before) {
    test::TestHiveKey root = test::UserHiveWith(kNormal);
    auto& microsoft = root.subkeys[0].subkeys[1];
    microsoft.subkeys.insert(microsoft.subkeys.begin(), before.begin(), before.end());
    return root;
  };
  struct NameCase {
    const char* name;
    test::TestHiveKey root;
    Expect expect;
  };
  // "load\0x" would equal "load" to a reader comparing C strings, so it must keep its data while
  // the real load is cleaned. The capitals are stored as a UTF-16 name and still count as load,
  // and the comma in "rundl1.exe,keep.exe" separates the entries, leaving "keep.exe".
  const std::vector<NameCase> cases = {
      // Found, but the second reader refuses such a name, so the change
      // cannot be proven and is not made.
      {"a key named with a lone surrogate before Windows NT",
       withSubkeys({{loneSurrogate + std::string("A\0", 2), {}, {}, true}}), Expect::Left("the second reader failed")},
      {"a value named load, a NUL and more, before load",
       test::UserHiveWith({{std::string("load\0x", 6), 1, RegText(u"c:\\keep.exe")}, kNormal[1]}), kTrayKept},
      {"load in capitals, in UTF-16",
       test::UserHiveWith({{std::string("L\0O\0A\0D\0", 8), 1, RegText(u"rundl1.exe,keep.exe"), true}}),
       Expect::Changed(1, RegText(u"keep.exe"))},
      {"a lone surrogate in load's text after the worm's path",
       test::UserHiveWith({{"load", 1, RegText(u"c:\\windows\\rundl1.exe c:\\x\xD800.exe")}}),
       Expect::Left("invalid UTF-16")},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempTree tree;
    const TestHive hive = test::BuildTestHive(c.root);
    const auto file = tree.root() / "NTUSER.DAT";
    WriteBytes(file, hive.bytes);
    const auto before = DumpOf(hive.bytes);
    Cleanup cleanup = CleanHives({file.string()});
    // Every case holds the worm's entry somewhere, so at least one row must come back whether or
    // not the change was made.
    ASSERT_FALSE(cleanup.rows.empty()) << "the worm's entry was not found";
    const auto after = ReadBytes(file);
    if (c.expect.changed) {
      EXPECT_EQ(cleanup.rows[0].outcome, ReportCode::kCleaned) << AllText(cleanup);
      // Values named differently from load (load\0x among them) keep their data.
      auto rest = [&](std::vector<std::string> lines) {
        // Drops both spellings of load's line: the 4-byte name stored as text and the 8-byte
        // UTF-16 capitals.
        std::erase_if(lines, [](const std::string& l) { return l.find(" = 4:load type ") != std::string::npos ||
                                                                l.find(" = 8:L\0O\0A\0D\0 type "s) != std::string::npos; });
        return lines;
      };
      // Everything else, including "load\0x" with its data, must match.
      EXPECT_EQ(rest(DumpOf(after)), rest(before));
    } else {
      EXPECT_EQ(after, hive.bytes);
      // A refused case reports a failed clean on its first row and leaves the file untouched.
      EXPECT_EQ(cleanup.rows[0].outcome, ReportCode::kCleanFailed);
      EXPECT_NE(AllText(cleanup).find(c.expect.why), std::string::npos) << AllText(cleanup);
    }
  }
}

// The change is written into the file itself: its inode, links and extended
// attributes (where an NTFS mount keeps the file's security and attributes)
// stay; a file too large or sparse is not read at all.
TEST(HiveCleanupTest, TheHiveKeepsItsIdentityAndOversizedOrSparseFilesAreLeftAlone) {
  test::TempTree tree;
  const TestHive hive = test::BuildTestHive(test::UserHiveWith(kNormal));
  const auto file = tree.root() / "NTUSER.DAT";
  const auto link = tree.root() / "link.DAT";
  WriteBytes(file, hive.bytes);
  // The hard link gives the same inode a second name, so writing a new file and renaming it over
  // the old one would leave the link holding the old bytes and drop the count to 1.
  std::filesystem::create_hard_link(file, link);
  // Some file systems refuse user attributes, so the attribute is checked afterwards only if
  // setting it worked; "descriptor" is 10 bytes, the length getxattr must return.
  const bool xattrs = setxattr(file.c_str(), "user.ntfs_like", "descriptor", 10, 0) == 0;
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);

  Cleanup cleanup = CleanHives({file.string()});
  ASSERT_EQ(cleanup.rows.size(), 1u) << AllText(cleanup);
  EXPECT_EQ(cleanup.rows[0].outcome, ReportCode::kCleaned) << AllText(cleanup);
  struct stat after {};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  // The same inode, still with two links, shows that the bytes were rewritten in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(ReadBytes(link), ReadBytes(file));
  EXPECT_NE(ReadBytes(file), hive.bytes);
  if (xattrs) {
    char value[32] = {};
    EXPECT_EQ(getxattr(file.c_str(), "user.ntfs_like", value, sizeof(value)), 10);
  }

  struct SizeCase {
    const char* name;
    off_t length;
    const char* why;
  };
  // truncate extends each copy with a hole, so most of its length has no blocks; the 3 GiB file is
  // refused as too large and the 64 MiB one as sparse.
  for (const SizeCase& c : {SizeCase{"3 GiB, sparse", off_t{3} << 30, "too large"},
                            SizeCase{"64 MiB, sparse", off_t{64} << 20, "sparse"}}) {
    SCOPED_TRACE(c.name);
    const auto sparse = tree.root() / (std::string("sparse") + std::to_string(c.length));
    WriteBytes(sparse, test::BuildTestHive(test::UserHiveWith(kNormal)).bytes);
    ASSERT_EQ(truncate(sparse.c_str(), c.length), 0);
    struct stat was {};
    stat(sparse.c_str(), &was);
    Cleanup left = CleanHives({sparse.string()});
    EXPECT_NE(AllText(left).find(c.why), std::string::npos) << AllText(left);
    struct stat now {};
    stat(sparse.c_str(), &now);
    // An unchanged block count and size show that no block was allocated in the holes and nothing
    // was cut off.
    EXPECT_EQ(now.st_blocks, was.st_blocks);
    EXPECT_EQ(now.st_size, c.length);
  }
}

// A hive's name on a link, a FIFO, a device or a folder is a place not
// examined, never opened or followed; a registry file too large to read
// says so.
TEST(HiveCleanupTest, AHiveNameOnAnythingButARegularFileIsReportedNotRead) {
  test::TempTree tree;
  const TestHive hive = test::BuildTestHive(test::UserHiveWith(kNormal));
  WriteBytes(tree.root() / "elsewhere.DAT", hive.bytes);
  tree.Folder("disk/Users/plain");
  WriteBytes(tree.root() / "disk/Users/plain/NTUSER.DAT", hive.bytes);
  tree.Folder("disk/Users/linked");
  // Here the hive's name is a symbolic link to a hive outside the profile folders.
  std::filesystem::create_symlink(tree.root() / "elsewhere.DAT", tree.root() / "disk/Users/linked/NTUSER.DAT");
  tree.Folder("disk/Users/fifo");
  // The lowercase name still counts as a hive name.
  ASSERT_EQ(mkfifo((tree.root() / "disk/Users/fifo/ntuser.dat").c_str(), 0600), 0);
  // A folder carrying the hive's name.
  tree.Folder("disk/Users/folder/NTUSER.DAT");
  tree.Folder("disk/Users/device");
  // Making a character device can fail without privilege, and then the test runs with four names
  // instead of five.
  const bool device = mknod((tree.root() / "disk/Users/device/NTUSER.DAT").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;

  std::vector<std::string> files;
  // The search reports each of these names; the checks below show that the cleanup is what sorts
  // them out.
  for (const FoundHive& found : FindUserHives((tree.root() / "disk").string())) files.push_back(found.file);
  ASSERT_EQ(files.size(), device ? 5u : 4u);
  Cleanup cleanup = CleanHives(files);
  const std::string text = AllText(cleanup);
  for (const char* why : {"symbolic link, which is never followed", "a FIFO", "a folder"}) {
    EXPECT_NE(text.find(why), std::string::npos) << why << "\n" << text;
  }
  if (device) {
    EXPECT_NE(text.find("a device"), std::string::npos) << text;
  }
  // Every name except the plain hive is a place not examined.
  EXPECT_EQ(cleanup.notExamined.size(), files.size() - 1) << text;
  // The link's target keeps its bytes, so the link was not followed.
  EXPECT_EQ(ReadBytes(tree.root() / "elsewhere.DAT"), hive.bytes);
  ASSERT_EQ(cleanup.rows.size(), 1u) << text;
  EXPECT_EQ(cleanup.rows[0].outcome, ReportCode::kCleaned);

  const auto large = tree.root() / "large.reg";
  // A registry text header, then a hole up to one byte past 16 MiB.
  WriteBytes(large, std::vector<uint8_t>{'R', 'E', 'G', 'E', 'D', 'I', 'T', '4', '\r', '\n'});
  ASSERT_EQ(truncate(large.c_str(), (off_t{16} << 20) + 1), 0);
  std::string error;
  auto registry = OpenRegistryFile(large.string(), &error);
  ASSERT_TRUE(registry) << error;
  // The file opens, but read-only, with a reason saying that it is too large.
  EXPECT_NE(registry->ReadOnlyReason().find("too large"), std::string::npos) << registry->ReadOnlyReason();
}

// Through the program: a hive reached through a link, whether the link is
// the hive's name, its profile folder or the folder of profiles, is never
// read or changed when the link leads off the scanned disk; each such link
// is a place not examined, and the run says it is incomplete. The system's
// own links between profile folders, which stay on the disk, are not.
TEST(HiveCleanupTest, LinksToHivesOffTheDiskAreReportedAndNeverFollowed) {
  test::TempTree tree;
  const TestHive hive = test::BuildTestHive(test::UserHiveWith(kNormal));
  WriteBytes(tree.Folder("disk/Users/plain") / "NTUSER.DAT", hive.bytes);
  WriteBytes(tree.Folder("outside/profile") / "NTUSER.DAT", hive.bytes);
  WriteBytes(tree.Folder("outside/profiles/u") / "NTUSER.DAT", hive.bytes);
  WriteBytes(tree.root() / "outside/elsewhere.DAT", hive.bytes);
  tree.Folder("disk/Users/linked");
  tree.Folder("disk/ProgramData");
  namespace fs = std::filesystem;
  // The hive's own name is a link that leads off the disk.
  fs::create_symlink(tree.root() / "outside/elsewhere.DAT", tree.root() / "disk/Users/linked/NTUSER.DAT");
  // A profile folder linked off the disk by an absolute path.
  fs::create_directory_symlink(tree.root() / "outside/profile", tree.root() / "disk/Users/away");
  // A relative link that also leads off the disk: from disk/Users, "../.." is the tree's root.
  fs::create_directory_symlink("../../outside/profile", tree.root() / "disk/Users/relative");
  // The whole folder of profiles is a link to a folder off the disk.
  fs::create_directory_symlink(tree.root() / "outside/profiles", tree.root() / "disk/Documents and Settings");
  // This link and the next stay on the disk, so neither is expected among the places not examined.
  fs::create_directory_symlink("../ProgramData", tree.root() / "disk/Users/All Users");
  fs::create_directory_symlink(tree.root() / "disk/Users/plain", tree.root() / "disk/Users/Default User");

  const std::string root = tree.root().string();
  // HOME and XDG_RUNTIME_DIR point into the tree and WINEPREFIX is unset, so the run takes none of
  // these from the caller's environment.
  const test::ShellRun scan = test::RunShellCommand("env -u WINEPREFIX HOME='" + root + "' XDG_RUNTIME_DIR='" + root +
                                                    "' '" TK_CLI_BINARY "' scan --skip-processes --json '" + root +
                                                    "/disk' 2>/dev/null");
  // The test expects exit code 3 from a run that reports places not examined.
  EXPECT_EQ(scan.exitCode, 3) << scan.out;
  std::vector<std::string> notExamined;
  std::istringstream lines(scan.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(R"("type":"not-examined")") == std::string::npos) continue;
    const size_t at = line.find(R"("path":")");
    // The path is the text after "path":" (8 characters), up to the next quote.
    if (at != std::string::npos) notExamined.push_back(line.substr(at + 8, line.find('"', at + 8) - at - 8));
  }
  // Sorted so the comparison does not depend on the order of the reports; expected is written in
  // sorted order.
  std::sort(notExamined.begin(), notExamined.end());
  const std::vector<std::string> expected = {root + "/disk/Documents and Settings", root + "/disk/Users/away",
                                             root + "/disk/Users/linked/NTUSER.DAT", root + "/disk/Users/relative"};
  EXPECT_EQ(notExamined, expected) << scan.out;
  // Every hive off the disk keeps its bytes, whichever link led to it.
  for (const char* outside : {"outside/profile/NTUSER.DAT", "outside/profiles/u/NTUSER.DAT", "outside/elsewhere.DAT"}) {
    EXPECT_EQ(ReadBytes(tree.root() / outside), hive.bytes) << outside;
  }
  // The hive on the disk, which Default User also links to, is cleaned as usual, and its load
  // holds only tray.exe afterwards.
  EXPECT_TRUE(LinesOf(DumpOf(ReadBytes(tree.root() / "disk/Users/plain/NTUSER.DAT")), "load") ==
              std::vector<std::string>{ValueLine("load", 1, RegText(u"c:\\tools\\tray.exe"))});
}

// A value deleted and given back comes back whole, in a new bin.
TEST(HiveCleanupTest, ADeletedValueIsAddedBack) {
  test::TempTree tree;
  const TestHive hive = test::BuildTestHive(test::UserHiveWith(kNormal));
  const auto file = tree.root() / "NTUSER.DAT";
  WriteBytes(file, hive.bytes);
  HiveRegistry registry(file.string());
  auto key = registry.OpenKey(RegistryRoot::kCurrentUser, kWindows);
  ASSERT_TRUE(key);
  // Value names match without regard to case: "LOAD" deletes load, and "load" no longer finds it
  // afterwards.
  ASSERT_TRUE(key->DeleteValue("LOAD")) << key->LastRefusal();
  EXPECT_FALSE(key->QueryValue("load", 512));
  // The value comes back under the spelling given, "Load", as its dump line below shows.
  ASSERT_TRUE(key->SetString("Load", "c:\\tools\\tray.exe")) << key->LastRefusal();
  // The string is stored with its closing NUL.
  EXPECT_EQ(key->QueryValue("load", 512), std::string("c:\\tools\\tray.exe") + '\0');
  const auto after = ReadBytes(file);
  // The new value's cells go into one new 4096-byte bin appended to the file.
  EXPECT_EQ(after.size(), hive.bytes.size() + 4096);
  EXPECT_EQ(LinesOf(DumpOf(after), "Load"), std::vector<std::string>{ValueLine("Load", 1, RegText(u"c:\\tools\\tray.exe"))});
  // Apart from that value, the hive is unchanged.
  EXPECT_EQ(Without(DumpOf(after), "Load"), Without(DumpOf(hive.bytes), "load"));
  // No key is made offline.
  EXPECT_FALSE(registry.CreateKey(RegistryRoot::kCurrentUser, "Software\\New"));
}

// A value deleted by a scan comes back from the quarantine as it was: its
// name's spelling, its type and its bytes.
TEST(HiveCleanupTest, TheQuarantinePutsBackTheValueWithItsNameAndType) {
  struct RestoreCase {
    const char* name;
    TestHiveValue load;
  };
  for (const RestoreCase& c :
       {RestoreCase{"LOAD, expandable", {"LOAD", 2, RegText(u"%SystemRoot%\\rundl1.exe")}},
        RestoreCase{"load, binary", {"load", 3, std::string("c:\\windows\\rund1l.exe\0", 22)}}}) {
    SCOPED_TRACE(c.name);
    test::TempTree tree;
    const TestHive hive = test::BuildTestHive(test::UserHiveWith({kNormal[0], c.load}));
    const auto file = tree.root() / "disk/Users/u/NTUSER.DAT";
    tree.Folder("disk/Users/u");
    WriteBytes(file, hive.bytes);
    const std::string root = tree.root().string();
    const std::string env = "env -u WINEPREFIX HOME='" + root + "' XDG_RUNTIME_DIR='" + root + "' '" TK_CLI_BINARY "' ";
    test::ShellRun scan = test::RunShellCommand(env + "scan --skip-processes --json '" + root + "/disk' 2>/dev/null");
    // The test expects exit code 1 from this scan, and load gone from the hive.
    ASSERT_EQ(scan.exitCode, 1) << scan.out;
    ASSERT_TRUE(LinesOf(DumpOf(ReadBytes(file)), c.load.name).empty());
    const size_t idAt = scan.out.find(R"("quarantine":[")");
    ASSERT_NE(idAt, std::string::npos) << scan.out;
    // The id is the first string in the "quarantine" array: the text after the 15 characters of
    // "quarantine":[" up to the next quote.
    const std::string id = scan.out.substr(idAt + 15, scan.out.find('"', idAt + 15) - idAt - 15);
    test::ShellRun restore = test::RunShellCommand(env + "quarantine restore --force " + id + " 2>&1");
    EXPECT_EQ(restore.exitCode, 0) << restore.out;
    // The value returns with its original spelling, type and bytes, and nothing else in the hive
    // differs.
    EXPECT_EQ(LinesOf(DumpOf(ReadBytes(file)), c.load.name),
              std::vector<std::string>{ValueLine(c.load.name, c.load.type, c.load.data)});
    EXPECT_EQ(Without(DumpOf(ReadBytes(file)), c.load.name), Without(DumpOf(hive.bytes), c.load.name));
  }
}

// The second reader's verdict: only the intended change passes.
TEST(HiveCleanupTest, TheIndependentCheckRefusesAnyOtherChange) {
  const TestHive hive = test::BuildTestHive(test::UserHiveWith(kNormal));
  const auto cells = hive.cells.at(kWindows);
  // Expects load, the key's second value, to be removed from the start-up key.
  ExpectedChange removeLoad{ExpectedChange::Kind::kRemove, cells.key, cells.values[1], {}, 0, {}};
  TestHive removed = hive;
  // Setting the value count (the offset kListCount names above) to 1 drops load, the last of the
  // two values, and leaves Device.
  removed.Put32(TestHive::At(cells.key) + 0x24, 1);
  TestHive removedBoth = removed;
  // A count of 0 drops Device as well.
  removedBoth.Put32(TestHive::At(cells.key) + 0x24, 0);
  TestHive removedAndChanged = removed;
  // Alters one byte inside the first data cell of Software\Classes, outside the intended change.
  removedAndChanged.bytes[TestHive::At(hive.cells.at("Software\\Classes").data[0]) + 2] = 'X';
  TestHive broken = removed;
  // Overwrites the byte at offset 4096, where this case expects a bin that the check cannot read.
  broken.bytes[4096] = 'X';
  struct CheckCase {
    const char* name;
    const std::vector<uint8_t>& after;
    bool passes;
  };
  for (const CheckCase& c : {CheckCase{"the value removed", removed.bytes, true},
                             CheckCase{"nothing changed", hive.bytes, false},
                             CheckCase{"a second value gone too", removedBoth.bytes, false},
                             CheckCase{"another key's data changed", removedAndChanged.bytes, false},
                             CheckCase{"a bin that does not read", broken.bytes, false}}) {
    SCOPED_TRACE(c.name);
    // The check returns an empty string when it passes and a reason otherwise.
    EXPECT_EQ(CheckChangeIndependently(hive.bytes, c.after, removeLoad).empty(), c.passes);
  }
}

}  // namespace
}  // namespace tk::platform::posix
