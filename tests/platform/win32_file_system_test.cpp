// The Win32 file services' metadata copy: the security descriptor and the
// attributes a restored file takes over from the file it replaces.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/path_text.h"
#include "platform/file_system.h"
#include "platform/win32/handle_place.h"
#include "platform/win32/win32_text_codec.h"
#include "scan/list_file.h"
#include "scan/scan_engine.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_platform.h"

namespace tk::platform {
namespace {

// The access list of a file in the security descriptor string form.
std::wstring DaclText(const std::filesystem::path& path) {
  DWORD needed = 0;
  GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  std::vector<uint8_t> descriptor(needed);
  if (needed == 0 || !GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), needed, &needed)) {
    return L"<unreadable>";
  }
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.data(), SDDL_REVISION_1,
                                                            DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return L"<unconvertible>";
  }
  std::wstring out(text);
  LocalFree(text);
  return out;
}

bool SetDacl(const std::filesystem::path& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)) return false;
  bool ok = SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor) != 0;
  LocalFree(descriptor);
  return ok;
}

// The user this test runs as, in the string form of a security identifier.
std::wstring CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  DWORD needed = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  std::vector<uint8_t> user(needed);
  std::wstring out;
  LPWSTR text = nullptr;
  if (needed != 0 && GetTokenInformation(token, TokenUser, user.data(), needed, &needed) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) {
    out = text;
    LocalFree(text);
  }
  CloseHandle(token);
  return out;
}

TEST(Win32FileSystemTest, CopyMetadataGivesTheAccessListAndAttributesButNotReadOnlyHiddenSystem) {
  test::TempTree tree;
  auto host = test::MakeTestPlatform(tree, "C");
  ASSERT_NE(host, nullptr);
  FileSystem& files = *host->Services().files;
  const auto from = tree.Write("C/prog.exe", "infected");
  const auto to = tree.Write("C/prog.exe.tk~", "host");
  // A protected list that leaves everyone else out: only the system and the
  // user have rights. (Wine keeps a list as the file's mode, and it shows a
  // file whose owner cannot write as read-only, so the owner keeps full control.)
  const std::wstring user = CurrentUserSid();
  ASSERT_FALSE(user.empty());
  ASSERT_TRUE(SetDacl(from, (L"D:P(A;;FA;;;SY)(A;;FA;;;" + user + L")").c_str()));
  ASSERT_NE(DaclText(from), DaclText(to));
  EXPECT_TRUE(files.CopyMetadata("C:\\prog.exe", "C:\\prog.exe.tk~"));
  EXPECT_EQ(DaclText(to), DaclText(from));

  // The attributes on their own: Wine shows a read-only file's owner without
  // write rights in the access list, so the two are checked apart.
  ASSERT_TRUE(SetFileAttributesW(from.c_str(), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY |
                                                   FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  EXPECT_TRUE(files.CopyMetadata("C:\\prog.exe", "C:\\prog.exe.tk~"));
  EXPECT_EQ(GetFileAttributesW(to.c_str()) & ~FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, DWORD{FILE_ATTRIBUTE_ARCHIVE});
  EXPECT_FALSE(files.CopyMetadata("C:\\missing.exe", "C:\\prog.exe.tk~"));
  SetFileAttributesW(from.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A search that matches nothing (a drive's empty root has not even "." and
// "..") is an empty listing, not a folder that cannot be listed.
TEST(Win32FileSystemTest, ASearchThatMatchesNothingListsNothing) {
  test::TempTree tree;
  tree.Write("C/a.txt", "a");
  auto host = test::MakeTestPlatform(tree, "C");
  ASSERT_NE(host, nullptr);
  FileSystem& files = *host->Services().files;
  auto listing = files.Enumerate("C:\\*.none");
  ASSERT_NE(listing, nullptr);
  DirEntry entry;
  EXPECT_FALSE(listing->Next(entry));
  EXPECT_EQ(files.Enumerate("C:\\missing\\*.*"), nullptr);
}

// Names in scripts no code page holds together, and a path past MAX_PATH.
// Before the wide calls the listing gave '?' for every such character and
// neither the file nor its folder could be opened.
TEST(Win32FileSystemTest, NamesInEveryScriptAndLongPathsAreListedOpenedAndRemoved) {
  test::TempTree tree;
  const std::u16string folders[] = {u"\u6D4B\u8BD5", u"\uD55C\uAD6D\uC5B4", u"\u0395\u03BB\u03BB\u0436",
                                    u"\U0001F600"};  // 测试, 한국어, Greek and Cyrillic, an emoji
  std::vector<std::string> expected;
  for (const std::u16string& name : folders) {
    const std::wstring wide(name.begin(), name.end());
    const std::filesystem::path folder = tree.root() / wide;
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    HANDLE file = CreateFileW((folder / L"w.exe").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD put = 0;
    WriteFile(file, "MZ", 2, &put, nullptr);
    CloseHandle(file);
    expected.push_back(PathFromUtf16(name));
  }
  // Folders 100 characters long, four deep: the path passes 400 characters.
  std::wstring deep = L"\\\\?\\" + std::filesystem::path(tree.root()).make_preferred().wstring();
  std::string deepText = test::HostPathText(tree.root());
  for (wchar_t letter : {L'd', L'e', L'f', L'g'}) {
    deep += L"\\" + std::wstring(100, letter);
    deepText += "\\" + std::string(100, static_cast<char>(letter));
    ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr));
  }
  deepText += "\\\xE6\xB5\x8B.exe";
  HANDLE longFile = CreateFileW((deep + L"\\\u6D4B.exe").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(longFile, INVALID_HANDLE_VALUE);
  CloseHandle(longFile);

  // The program's own paths (no mapped letters): host paths as they stand.
  auto files = test::NewHostFileSystem({}, test::HostPathText(tree.Folder("temp")));
  const std::string root = test::HostPathText(tree.root());
  auto listing = files->Enumerate(root + "\\*.*");
  ASSERT_NE(listing, nullptr);
  std::vector<std::string> listed;
  DirEntry entry;
  while (listing->Next(entry)) {
    if (!entry.isDotEntry && entry.isDirectory) listed.push_back(entry.name);
  }
  for (const std::string& name : expected) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name;
    const std::string path = root + "\\" + name + "\\w.exe";
    auto bytes = ReadWholeFile(*files, path);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{'M', 'Z'})) << name;
    EXPECT_TRUE(files->SetNormalAttributes(path));
    EXPECT_TRUE(files->Remove(path));
    EXPECT_FALSE(files->Exists(path));
  }
  EXPECT_TRUE(files->Exists(deepText));
  ASSERT_TRUE(WriteWholeFile(*files, deepText, std::vector<uint8_t>{'x'}));
  EXPECT_EQ(ReadWholeFile(*files, deepText), (std::vector<uint8_t>{'x'}));
  EXPECT_TRUE(files->Replace(deepText, deepText + ".moved"));
  EXPECT_TRUE(files->Remove(deepText + ".moved"));
  // The engine's own form of a long path, without the verbatim prefix.
  const std::string plain = deepText.substr(4);
  ASSERT_GT(plain.size(), size_t{MAX_PATH});
  ASSERT_TRUE(WriteWholeFile(*files, plain, std::vector<uint8_t>{'y'}));
  EXPECT_EQ(ReadWholeFile(*files, deepText), (std::vector<uint8_t>{'y'}));
  auto deepListing = files->Enumerate(plain.substr(0, plain.rfind('\\')) + "\\*.*");
  ASSERT_NE(deepListing, nullptr);
  bool found = false;
  while (deepListing->Next(entry)) found = found || entry.name == "\xE6\xB5\x8B.exe";
  EXPECT_TRUE(found);
}

// The list file keeps a path the code page cannot spell, and a file an
// earlier version wrote in the code page still loads. (Wine's prefixes use
// code page 1252 unless the locale says otherwise.)
TEST(Win32FileSystemTest, TheListFileKeepsNamesOutsideTheCodePageAndReadsOlderFiles) {
  if (GetACP() != 1252) GTEST_SKIP() << "the code page is " << GetACP() << ", not 1252";
  test::TempTree tree;
  auto files = test::NewHostFileSystem({}, test::HostPathText(tree.Folder("temp")),
                                       test::HostPathText(tree.Folder("state")));
  win32::Win32TextCodec codec;
  Services services{files.get()};
  services.text = &codec;
  tree.Write("state/~QNTNLST.TXT", "C:\\caf\xE9\\w.exe\r\n");
  ScanEngine engine(services);
  ReadListFile(engine);
  const std::string cafe = "C:\\caf\xC3\xA9\\w.exe";
  ASSERT_EQ(engine.reporter.detections(), DetectionList{cafe});
  const std::string chinese = "D:\\\xE6\xB5\x8B\xE8\xAF\x95\\w.exe";
  engine.reporter.detections().push_back(chinese);
  WriteListFile(engine);
  EXPECT_EQ(tree.Read("state/~QNTNLST.TXT"), "\xEF\xBB\xBF" + cafe + "\r\n" + chinese + "\r\n");
  ScanEngine next(services);
  ReadListFile(next);
  EXPECT_EQ(next.reporter.detections(), (DetectionList{cafe, chinese}));
  // The code page's own form of a name is exact: no best-fit letters.
  EXPECT_EQ(codec.PathToSystemCodePage(cafe), "C:\\caf\xE9\\w.exe");
  EXPECT_EQ(codec.PathToSystemCodePage(chinese), std::nullopt);
  EXPECT_EQ(codec.PathToSystemCodePage("C:\\\xC4\x81.exe"), std::nullopt);  // ā, best fit 'a'
}

// Where an opened handle lies, against where it was asked to lie: a link or
// junction below the drive's folder makes the two differ.
TEST(Win32FileSystemTest, AnOpenIsKeptOnlyAtThePlaceAskedFor) {
  const struct {
    const wchar_t* place;
    const wchar_t* root;
    const wchar_t* rest;
    bool below;
  } cases[] = {
      {L"\\tree\\a\\b.exe", L"\\tree", L"\\a\\b.exe", true},
      {L"\\TREE\\A\\B.EXE", L"\\tree\\", L"a/b.exe", true},  // names compare without regard to case
      {L"\\a\\b.exe", L"\\", L"\\a\\b.exe", true},             // a drive's own root
      {L"\\tree", L"\\tree", L"", true},                       // the drive's folder itself
      {L"\\Windows\\System32\\b.exe", L"\\tree", L"\\a\\b.exe", false},  // a junction led elsewhere
      {L"\\tree\\elsewhere\\b.exe", L"\\tree", L"\\a\\b.exe", false},    // ... or to another folder below
      {L"\\treeX\\a\\b.exe", L"\\tree", L"\\a\\b.exe", false},           // a longer name is not the folder
      {L"\\tree\\a\\x\\b.exe", L"\\tree", L"\\a\\b.exe", false},
      {L"\\tree\\a", L"\\tree", L"\\a\\b.exe", false},
      {L"\\tree\\b.exe", L"\\tree", L"\\a\\..\\b.exe", false},  // never a name that moves about
      {L"\\tree\\a\\b.exe", L"\\tree", L"\\a\\\\b.exe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << test::HostPathText(c.place) << " for " << test::HostPathText(c.rest));
    EXPECT_EQ(win32::IsPlaceBelow(c.place, c.root, c.rest), c.below);
  }
}

// A folder below the drive replaced by a junction to a folder outside it:
// nothing is read, truncated or created through it. (Where the system
// cannot make the junction, as under Wine, the test says so and stops.)
TEST(Win32FileSystemTest, AJunctionBelowTheDriveIsNeverFollowed) {
  test::TempTree tree;
  tree.Write("C/a/page.htm", "inside");
  tree.Write("outside/page.htm", "outside");
  auto host = test::MakeTestPlatform(tree, "C");
  ASSERT_NE(host, nullptr);
  FileSystem& files = *host->Services().files;
  ASSERT_EQ(ReadWholeFile(files, "C:\\a\\page.htm"), (std::vector<uint8_t>{'i', 'n', 's', 'i', 'd', 'e'}));

  const std::filesystem::path link = tree.root() / "C" / "a";
  std::filesystem::remove_all(link);
  if (!CreateSymbolicLinkW(link.c_str(), (tree.root() / "outside").c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "no directory link can be made here";
  }
  const DWORD attributes = GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "the system made no directory link";
  }
  EXPECT_EQ(files.Open("C:\\a\\page.htm", OpenMode::kRead), nullptr);
  EXPECT_EQ(files.Open("C:\\a\\page.htm", OpenMode::kReadWrite), nullptr);
  EXPECT_EQ(files.Open("C:\\a\\page.htm", OpenMode::kWriteTruncate), nullptr);
  EXPECT_EQ(files.Open("C:\\a\\new.htm", OpenMode::kWriteNew), nullptr);
  EXPECT_EQ(tree.Read("outside/page.htm"), "outside");
  EXPECT_FALSE(std::filesystem::exists(tree.root() / "outside" / "new.htm"));
}

}  // namespace
}  // namespace tk::platform
