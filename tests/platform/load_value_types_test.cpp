// The start-up value keeps its type through the cleaning, in every form a
// user's registry comes in: a hive, Wine's user.reg and both kinds of
// registry export. A value that names the worm's loader in text, expandable
// text or binary bytes comes out with the worm's entry gone and its type as
// it was, so that Windows reads it as before.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/utf16.h"
#include "platform/posix/hive_registry.h"
#include "platform/posix/user_registries.h"
#include "scan/load_value_cleaner.h"
#include "tests/support/hive_builder.h"
#include "tests/support/recording_owner.h"
#include "tests/support/temp_tree.h"

namespace tk::platform::posix {
namespace {

const std::string kBefore = "c:\\tools\\tray.exe c:\\windows\\rundl1.exe";
const std::string kAfter = "c:\\tools\\tray.exe";

std::string HexList(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char two[4];
    std::snprintf(two, sizeof two, "%s%02x", out.empty() ? "" : ",", c);
    out += two;
  }
  return out;
}

std::string Utf16(std::string_view ascii) { return *Utf8ToUtf16Le(ascii); }

// Text escaped as the exports and Wine's file quote it.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

enum class Form { kHive, kWine, kRegedit4, kRegedit5 };
const char* NameOf(Form form) {
  switch (form) {
    case Form::kHive: return "hive";
    case Form::kWine: return "Wine's user.reg";
    case Form::kRegedit4: return "REGEDIT4 export";
    case Form::kRegedit5: return "version 5.00 export";
  }
  return "?";
}

// The "load" line of a text form, for a value of `type` holding `text`.
std::string LoadLine(Form form, uint32_t type, const std::string& text) {
  switch (type) {
    case kRegSz:
      return "\"load\"=" + Quoted(text);
    case kRegExpandSz:
      if (form == Form::kWine) return "\"load\"=str(2):" + Quoted(text);
      return "\"load\"=hex(2):" + HexList(form == Form::kRegedit5 ? Utf16(text) + std::string(2, '\0') : text + '\0');
    default:
      return "\"load\"=hex:" + HexList(text + '\0');
  }
}

// The registry file of `form` with "load" as `type`.
std::string RegistryFile(Form form, uint32_t type) {
  if (form == Form::kHive) {
    const std::string data = type == kRegBinary ? kBefore + '\0' : test::RegText(u"c:\\tools\\tray.exe c:\\windows\\rundl1.exe");
    const auto hive = test::BuildTestHive(test::UserHiveWith({{"Device", 1, test::RegText(u"Printer")}, {"load", type, data}}));
    return std::string(hive.bytes.begin(), hive.bytes.end());
  }
  if (form == Form::kWine) {
    return "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n#arch=win64\n\n"
           "[Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion\\\\Windows] 1700000000\n#time=1da1f2b3c4d5e6f\n"
           "\"Device\"=\"Printer\"\n" +
           LoadLine(form, type, kBefore) + "\n";
  }
  const std::string text = std::string(form == Form::kRegedit4 ? "REGEDIT4" : "Windows Registry Editor Version 5.00") +
                           "\r\n\r\n[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows]\r\n"
                           "\"Device\"=\"Printer\"\r\n" +
                           LoadLine(form, type, kBefore) + "\r\n";
  return form == Form::kRegedit5 ? "\xFF\xFE" + Utf16(text) : text;
}

TEST(LoadValueTypesTest, TheCleanedValueKeepsItsTypeInEveryRegistryForm) {
  const uint32_t types[] = {kRegSz, kRegExpandSz, kRegBinary};
  for (Form form : {Form::kHive, Form::kWine, Form::kRegedit4, Form::kRegedit5}) {
    for (uint32_t type : types) {
      SCOPED_TRACE(std::string(NameOf(form)) + ", " + ValueTypeName(type));
      test::TempTree tree;
      const auto file = tree.Write(form == Form::kHive ? "NTUSER.DAT" : "user.reg", RegistryFile(form, type));
      std::string error;
      std::unique_ptr<Registry> registry = OpenRegistryFile(file.string(), &error);
      ASSERT_NE(registry, nullptr) << error;
      const UserRegistry user{file.string(), "u", registry.get()};
      Services services;
      services.userRegistries = std::span(&user, 1);
      ScanEngine engine(services);
      test::RecordingOwner owner;
      engine.reporter.SetTarget(&owner);

      CleanLoadValue(engine, owner);

      ASSERT_EQ(owner.rows.size(), 1u);
      EXPECT_EQ(owner.rows[0].outcome, ReportCode::kCleaned) << owner.rows[0].why;
      // Read afresh from the file.
      auto reread = OpenRegistryFile(file.string(), &error);
      ASSERT_NE(reread, nullptr) << error;
      auto key = reread->OpenKey(RegistryRoot::kCurrentUser, kWindowsKeyPath);
      ASSERT_NE(key, nullptr);
      EXPECT_EQ(key->QueryValue("load", 512), kAfter + '\0');
      if (form == Form::kHive) {
        const auto kind = key->KindOf("load");
        ASSERT_TRUE(kind);
        EXPECT_EQ(ValueTypeName(kind->type), ValueTypeName(type));
      } else {
        std::string text = tree.Read("user.reg").value_or("");
        if (form == Form::kRegedit5) text = Utf16LeToUtf8(std::string_view(text).substr(2)).value_or("");
        const std::string line = LoadLine(form, type, kAfter);
        EXPECT_NE(text.find(line), std::string::npos) << "no line " << line << " in\n" << text;
      }
      EXPECT_EQ(key->QueryValue("Device", 512), std::string("Printer\0", 8));
    }
  }
}

}  // namespace
}  // namespace tk::platform::posix
