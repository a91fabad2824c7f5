// The file-backed registry: keys, values, limits and the file it keeps.
#include "platform/posix/file_registry.h"

#include <gtest/gtest.h>

#include "tests/support/temp_tree.h"

namespace tk::platform::posix {
namespace {

using test::TempTree;

constexpr std::string_view kKey = "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";

TEST(FileRegistryTest, ValuesSurviveInTheFileAndNamesIgnoreCase) {
  TempTree tree;
  const std::string file = (tree.root() / "state" / "registry.reg").string();
  {
    FileRegistry registry(file);
    EXPECT_EQ(registry.OpenKey(RegistryRoot::kCurrentUser, kKey), nullptr);
    auto key = registry.CreateKey(RegistryRoot::kCurrentUser, kKey);
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(key->SetString("load", "C:\\a \"b\"\\c.exe"));
    EXPECT_TRUE(key->SetString("Other", "x"));
  }
  FileRegistry registry(file);
  auto key = registry.OpenKey(RegistryRoot::kCurrentUser, "software\\MICROSOFT\\windows nt\\currentversion\\windows");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->QueryValue("LOAD", 512), std::string("C:\\a \"b\"\\c.exe\0", 15));
  // The key's parents exist; the other root does not hold the key.
  EXPECT_NE(registry.OpenKey(RegistryRoot::kCurrentUser, "Software\\Microsoft"), nullptr);
  EXPECT_EQ(registry.OpenKey(RegistryRoot::kLocalMachine, kKey), nullptr);
  EXPECT_TRUE(key->DeleteValue("load"));
  EXPECT_FALSE(key->DeleteValue("load"));
  EXPECT_EQ(key->QueryValue("load", 512), std::nullopt);
  EXPECT_EQ(key->QueryValue("other", 512), std::string("x\0", 2));
}

TEST(FileRegistryTest, DataLongerThanTheCapacityAreNotRead) {
  TempTree tree;
  FileRegistry registry((tree.root() / "registry.reg").string());
  auto key = registry.CreateKey(RegistryRoot::kLocalMachine, "SOFTWARE\\Quentar\\TarnKiller");
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(key->SetString("fits", std::string(511, 'a')));   // 512 bytes with its zero
  ASSERT_TRUE(key->SetString("long", std::string(512, 'a')));   // 513 bytes
  EXPECT_EQ(key->QueryValue("fits", 512)->size(), 512u);
  EXPECT_EQ(key->QueryValue("long", 512), std::nullopt);
}

TEST(FileRegistryTest, ReadsAnExportWrittenByHandAndSkipsDamagedLines) {
  TempTree tree;
  tree.Write("registry.reg",
             "REGEDIT4\r\n\r\n"
             "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows]\r\n"
             "\"broken\"=\"no end\r\n"
             "\"load\"=\"c:\\\\windows\\\\rundl1.exe\"\r\n"
             "\"raw\"=hex:41,00,42\r\n"
             "[HKEY_NOWHERE\\Software]\r\n"
             "\"stray\"=\"x\"\r\n");
  FileRegistry registry((tree.root() / "registry.reg").string());
  auto key = registry.OpenKey(RegistryRoot::kCurrentUser, kKey);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->QueryValue("broken", 512), std::nullopt);
  EXPECT_EQ(key->QueryValue("load", 512), std::string("c:\\windows\\rundl1.exe\0", 22));
  EXPECT_EQ(key->QueryValue("raw", 512), std::string("A\0B", 3));
  // Rewriting keeps the values it read, the binary one in hex form.
  ASSERT_TRUE(key->SetString("new", "y"));
  auto text = tree.Read("registry.reg");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"raw\"=hex:41,00,42\n"), std::string::npos);
  EXPECT_NE(text->find("\"load\"=\"c:\\\\windows\\\\rundl1.exe\"\n"), std::string::npos);
  EXPECT_EQ(text->find("broken"), std::string::npos);
}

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
