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

TEST(Win32FileSystemTest, CopyMetadataGivesTheAccessListAndAttributesButNotReadOnlyHiddenSystem) {
  test::TempTree tree;
  auto host = test::MakeTestPlatform(tree, "C");
  ASSERT_NE(host, nullptr);
  FileSystem& files = *host->Services().files;
  const auto from = tree.Write("C/prog.exe", "infected");
  const auto to = tree.Write("C/prog.exe.tk~", "host");
  // A protected list: everyone reads, administrators have full control.
  ASSERT_TRUE(SetDacl(from, L"D:P(A;;FR;;;WD)(A;;FA;;;BA)"));
  ASSERT_TRUE(SetFileAttributesW(from.c_str(), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY |
                                                   FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  ASSERT_NE(DaclText(from), DaclText(to));

  EXPECT_TRUE(files.CopyMetadata("C:\\prog.exe", "C:\\prog.exe.tk~"));
  EXPECT_EQ(DaclText(to), DaclText(from));
  EXPECT_EQ(GetFileAttributesW(to.c_str()) & ~FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, DWORD{FILE_ATTRIBUTE_ARCHIVE});
  EXPECT_FALSE(files.CopyMetadata("C:\\missing.exe", "C:\\prog.exe.tk~"));
  SetFileAttributesW(from.c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
}  // namespace tk::platform
