// Private folders (the quarantine's): made with their parents, and closed to
// everyone but the owner (POSIX) or the administrators and SYSTEM (Windows),
// also when the folder was there before with a wider access.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/durable_file.h"
#include "tests/support/temp_tree.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#else
#include <sys/stat.h>
#endif

namespace tk::platform {
namespace {

#ifdef _WIN32
// Wine keeps a file's access list only as its Unix mode, so what it reads
// back is built from the mode, not the list that was set.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The folder's access list: protected, and one full-access entry inherited by
// files and folders for each of Administrators and SYSTEM, nothing else.
void ExpectAdministratorsOnly(const std::filesystem::path& folder) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 2);
  BYTE admins[SECURITY_MAX_SID_SIZE];
  BYTE system[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size));
  size = sizeof system;
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size));
  bool sawAdmins = false;
  bool sawSystem = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(allowed->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
              OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    EXPECT_EQ(allowed->Mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS));
    PSID sid = &allowed->SidStart;
    sawAdmins = sawAdmins || EqualSid(sid, admins);
    sawSystem = sawSystem || EqualSid(sid, system);
  }
  EXPECT_TRUE(sawAdmins);
  EXPECT_TRUE(sawSystem);
  LocalFree(sd);
}
#endif

TEST(PrivateFolderTest, NewAndExistingFoldersAreClosedToOthers) {
  test::TempTree tree;
  const auto fresh = tree.root() / "a" / "b" / "Quarantine";
  const auto existing = tree.Folder("old");
  std::filesystem::permissions(existing, std::filesystem::perms::all);
  for (const auto& folder : {fresh, existing}) {
    SCOPED_TRACE(folder.string());
    std::string error;
    ASSERT_TRUE(MakePrivateFolder(folder, &error)) << error;
    ASSERT_TRUE(std::filesystem::is_directory(folder));
#ifdef _WIN32
    if (!UnderWine()) ExpectAdministratorsOnly(folder);
#else
    struct stat info {};
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
#endif
  }
  // A file where the folder should be: no folder, and the reason.
  const auto blocked = tree.Write("file", "x");
  std::string error;
  EXPECT_FALSE(MakePrivateFolder(blocked, &error));
  EXPECT_NE(error.find("file"), std::string::npos) << error;
#ifdef _WIN32
  if (UnderWine()) GTEST_SKIP() << "Wine reads a folder's access list back from its mode: the list set is not checked";
#endif
}

}  // namespace
}  // namespace tk::platform
