// The file-backed registry: keys, values, limits and the file it keeps.
#include "platform/posix/file_registry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/utf16.h"
#include "tests/support/temp_tree.h"

namespace tk::platform::posix {
namespace {

using test::TempTree;

// The key path used under HKEY_CURRENT_USER throughout these tests.
constexpr std::string_view kKey = "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";

TEST(FileRegistryTest, ValuesSurviveInTheFileAndNamesIgnoreCase) {
  TempTree tree;
  const std::string file = (tree.root() / "state" / "registry.reg").string();
  {
    // This instance goes out of scope before the second one is built, so the second sees only what
    // reached the file.
    FileRegistry registry(file);
    // OpenKey never creates a key. CreateKey makes the key, and below it shows that the key's
    // parents are made too.
    EXPECT_EQ(registry.OpenKey(RegistryRoot::kCurrentUser, kKey), nullptr);
    auto key = registry.CreateKey(RegistryRoot::kCurrentUser, kKey);
    ASSERT_NE(key, nullptr);
    // Quotes and backslashes in the data must survive the round trip through the file.
    EXPECT_TRUE(key->SetString("load", "C:\\a \"b\"\\c.exe"));
    EXPECT_TRUE(key->SetString("Other", "x"));
  }
  FileRegistry registry(file);
  auto key = registry.OpenKey(RegistryRoot::kCurrentUser, "software\\MICROSOFT\\windows nt\\currentversion\\windows");
  ASSERT_NE(key, nullptr);
  // The data comes back with its terminating zero: 14 characters plus NUL make 15 bytes.
  EXPECT_EQ(key->QueryValue("LOAD", 512), std::string("C:\\a \"b\"\\c.exe\0", 15));
  // The key's parents exist; the other root does not hold the key.
  EXPECT_NE(registry.OpenKey(RegistryRoot::kCurrentUser, "Software\\Microsoft"), nullptr);
  EXPECT_EQ(registry.OpenKey(RegistryRoot::kLocalMachine, kKey), nullptr);
  EXPECT_TRUE(key->DeleteValue("load"));
  // Deleting a value that is already gone reports false.
  EXPECT_FALSE(key->DeleteValue("load"));
  EXPECT_EQ(key->QueryValue("load", 512), std::nullopt);
  EXPECT_EQ(key->QueryValue("other", 512), std::string("x\0", 2));
}

// The capacity passed to QueryValue counts the terminating zero.
TEST(FileRegistryTest, DataLongerThanTheCapacityAreNotRead) {
  TempTree tree;
  FileRegistry registry((tree.root() / "registry.reg").string());
  auto key = registry.CreateKey(RegistryRoot::kLocalMachine, "SOFTWARE\\Quentar\\TarnKiller");
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(key->SetString("fits", std::string(511, 'a')));   // 512 bytes with its zero
  // 512 characters plus the zero make 513 bytes, one over the 512 capacity, so QueryValue gives
  // nullopt.
  ASSERT_TRUE(key->SetString("long", std::string(512, 'a')));   // 513 bytes
  EXPECT_EQ(key->QueryValue("fits", 512)->size(), 512u);
  EXPECT_EQ(key->QueryValue("long", 512), std::nullopt);
}

// An export as a user's system writes it: comments, defaults, numbers,
// expandable texts, continued binary lines and keys of other roots. The
// "load" line is the only one a change may touch.
constexpr std::string_view kExportBody =
    "; exported before the cleanup\r\n"
    "[HKEY_CLASSES_ROOT\\.htm]\r\n"
    "@=\"htmlfile\"\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows]\r\n"
    "\"Device\"=\"Printer,winspool,Ne00:\"\r\n"
    "\"load\"=\"c:\\\\tools\\\\tray.exe c:\\\\windows\\\\rundl1.exe\"\r\n"
    "\"BorderWidth\"=dword:00000001\r\n"
    "\"Path\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,\\\r\n"
    "  00,25,00,00,00\r\n"
    "\"Blob\"=hex:01,02,03,\\\r\n"
    "  04,05\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n"
    "\"Deleted\"=-\r\n";
// The exact "load" line of kExportBody, including its CRLF ending, which a delete must remove
// whole.
constexpr std::string_view kLoadLine =
    "\"load\"=\"c:\\\\tools\\\\tray.exe c:\\\\windows\\\\rundl1.exe\"\r\n";

// Wine's own file: escaped key names, time stamps, options, and its escapes
// for every character outside ASCII.
constexpr std::string_view kWineText =
    "WINE REGISTRY Version 2\n"
    ";; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n"
    "\n"
    "#arch=win64\n"
    "\n"
    "[Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion\\\\Windows] 1700000000\n"
    "#time=1da1f2b3c4d5e6f\n"
    "\"Caf\\x00e9\"=str(2):\"%USERPROFILE%\\\\x\"\n"
    "\"load\"=\"c:\\\\tools\\\\tray.exe c:\\\\windows\\\\rundl1.exe\"\n"
    "\"Multi\"=hex(7):61,00,00,00,\\\n"
    "  00,00\n"
    "\n"
    "[Software\\\\Wine\\\\Fonts] 1700000001\n"
    "#time=1da1f2b3c4d5e70\n"
    "\"x\"=dword:0000002a\n";
constexpr std::string_view kWineLoadLine = "\"load\"=\"c:\\\\tools\\\\tray.exe c:\\\\windows\\\\rundl1.exe\"\n";

// A UTF-16LE byte-order mark (FF FE) followed by the text in UTF-16LE.
std::string Utf16File(std::string_view utf8) { return "\xFF\xFE" + *Utf8ToUtf16Le(utf8); }

// Removes only the first occurrence of `line`.
std::string Without(std::string_view text, std::string_view line) {
  std::string out(text);
  size_t at = out.find(line);
  if (at != std::string::npos) out.erase(at, line.size());
  return out;
}

std::string Replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  size_t at = out.find(from);
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

// The same edits are made on a REGEDIT4 export, on a version 5.00 export in UTF-16, and on Wine's
// own file. Each file must keep its encoding, its line endings and every untouched line byte for
// byte.
TEST(FileRegistryTest, AChangeKeepsEveryOtherByteOfTheFileInItsOwnForm) {
  struct Case {
    const char* name;
    std::string text;  // as UTF-8
    std::string loadLine;
    bool utf16;
  };
  const std::vector<Case> cases = {
      {"REGEDIT4", "REGEDIT4\r\n\r\n" + std::string(kExportBody), std::string(kLoadLine), false},
      {"version 5.00 in UTF-16", "Windows Registry Editor Version 5.00\r\n\r\n" + std::string(kExportBody),
       std::string(kLoadLine), true},
      {"Wine's user.reg", std::string(kWineText), std::string(kWineLoadLine), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Expected file contents are encoded the same way as the file under test.
    auto encoded = [&](const std::string& text) { return c.utf16 ? Utf16File(text) : text; };
    TempTree tree;
    const auto file = tree.Write("user.reg", encoded(c.text));
    // The mode is set here and checked after the rewrite, to show that writing keeps it.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    FileRegistry registry(file.string());
    // An empty reason means the whole file was understood, so changes may be written.
    EXPECT_EQ(registry.ReadOnlyReason(), "");
    auto key = registry.OpenKey(RegistryRoot::kCurrentUser, kKey);
    ASSERT_NE(key, nullptr);
    // 39 characters plus NUL make 40 bytes.
    EXPECT_EQ(key->QueryValue("load", 512),
              std::string("c:\\tools\\tray.exe c:\\windows\\rundl1.exe\0", 40));

    // Only the value's text changes, in place.
    ASSERT_TRUE(key->SetString("load", "c:\\tools\\tray.exe"));
    // Only the dropped text inside the quotes disappears. The closing quote and the rest of the
    // file stay where they were.
    EXPECT_EQ(tree.Read("user.reg"), encoded(Replaced(c.text, " c:\\\\windows\\\\rundl1.exe\"", "\"")));
    EXPECT_EQ(key->QueryValue("load", 512), std::string("c:\\tools\\tray.exe\0", 18));
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    ASSERT_TRUE(key->DeleteValue("load"));
    // The delete takes out the whole line, including its line ending, and nothing else.
    EXPECT_EQ(tree.Read("user.reg"), encoded(Without(c.text, c.loadLine)));
  }
}

TEST(FileRegistryTest, ReadsTextsKeptInEveryFormTheirWritersUse) {
  TempTree tree;
  const auto wine = tree.Write("user.reg", kWineText);
  FileRegistry wineRegistry(wine.string());
  auto key = wineRegistry.OpenKey(RegistryRoot::kCurrentUser, kKey);
  ASSERT_NE(key, nullptr);
  // Wine writes é as \x00e9. The lookup by the UTF-8 name with a lowercase first letter still
  // finds it, because names ignore case. str(2) data are read as text.
  EXPECT_EQ(key->QueryValue("caf\xC3\xA9", 512), std::string("%USERPROFILE%\\x\0", 16));
  // hex(7) data come back as the stored bytes: 61 then five zeros make 6 bytes.
  EXPECT_EQ(key->QueryValue("Multi", 512), std::string("a\0\0\0\0\0", 6));
  // The expandable text of an export is read as text, and written back as
  // one: "load" of this kind keeps it.
  const auto exported =
      tree.Write("export.reg", Utf16File("Windows Registry Editor Version 5.00\r\n\r\n" + std::string(kExportBody)));
  FileRegistry exportRegistry(exported.string());
  key = exportRegistry.OpenKey(RegistryRoot::kCurrentUser, kKey);
  ASSERT_NE(key, nullptr);
  // The UTF-16 bytes of hex(2) data are read as text: 12 characters plus NUL make 13 bytes.
  EXPECT_EQ(key->QueryValue("Path", 512), std::string("%SystemRoot%\0", 13));
  // A dword is read as its four bytes, least significant first.
  EXPECT_EQ(key->QueryValue("BorderWidth", 512), std::string("\1\0\0\0", 4));
  ASSERT_TRUE(key->SetString("Path", "%windir%"));
  // The new text is written back in hex(2) form on one line, as UTF-16 with its terminator.
  // substr(2) drops the byte-order mark so the search can run inside the file's text.
  EXPECT_NE(tree.Read("export.reg")->find(Utf16File("\"Path\"=hex(2):25,00,77,00,69,00,6e,00,64,00,69,00,72,00,25,00,00,00\r\n").substr(2)),
            std::string::npos);
  EXPECT_EQ(key->QueryValue("Path", 512), std::string("%windir%\0", 9));
  // Keys under other roots are read too, and found whatever the case of their names.
  EXPECT_NE(exportRegistry.OpenKey(RegistryRoot::kLocalMachine, "Software\\Other"), nullptr);
}

// Any part the parser does not understand makes the registry read-only. The registry then opens
// and creates nothing, and the file's bytes stay unchanged.
TEST(FileRegistryTest, AFileNotFullyUnderstoodIsNeverWritten) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a damaged value", "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows]\r\n"
                          "\"broken\"=\"no end\r\n\"load\"=\"rundl1.exe\"\r\n"},
      {"an unknown root", "REGEDIT4\r\n[HKEY_NOWHERE\\Software]\r\n\"stray\"=\"x\"\r\n"},
      {"a value of no known form", "REGEDIT4\r\n[HKEY_CURRENT_USER\\Software]\r\n\"n\"=qword:1\r\n"},
      {"no header", "[HKEY_CURRENT_USER\\Software]\r\n\"load\"=\"rundl1.exe\"\r\n"},
      {"UTF-16 cut in half", Utf16File("Windows Registry Editor Version 5.00\r\n").substr(0, 21)},
      {"a continued line at the end", "REGEDIT4\r\n[HKEY_CURRENT_USER\\Software]\r\n\"b\"=hex:01,\\\r\n"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    TempTree tree;
    const auto file = tree.Write("user.reg", bytes);
    FileRegistry registry(file.string());
    EXPECT_NE(registry.ReadOnlyReason(), "");
    EXPECT_EQ(registry.OpenKey(RegistryRoot::kCurrentUser, kKey), nullptr);
    EXPECT_EQ(registry.CreateKey(RegistryRoot::kCurrentUser, kKey), nullptr);
    EXPECT_EQ(tree.Read("user.reg"), bytes);
  }
}

// With a folder in the file's place, the registry can neither read it nor replace it, so both
// calls give null.
TEST(FileRegistryTest, AFileThatCannotBeReadIsNeverWrittenOver) {
  TempTree tree;
  // A folder where the file should be: it can be neither read nor replaced.
  tree.Folder("registry.reg");
  FileRegistry registry((tree.root() / "registry.reg").string());
  EXPECT_EQ(registry.CreateKey(RegistryRoot::kCurrentUser, kKey), nullptr);
  EXPECT_EQ(registry.OpenKey(RegistryRoot::kCurrentUser, kKey), nullptr);
}

}  // namespace
}  // namespace tk::platform::posix
