// The Win32 file services' metadata copy: the security descriptor and the
// attributes a restored file takes over from the file it replaces.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"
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

}  // namespace
}  // namespace tk::platform
