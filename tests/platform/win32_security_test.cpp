// The administrator test against tokens the system filters: a group that is
// only there to deny access does not make an administrator.
#include "platform/win32/win32_security.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/unique_handle.h"

namespace tk::platform::win32 {
namespace {

struct SidTraits {
  using Handle = PSID;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle sid) { FreeSid(sid); }
};

UniqueKernelHandle ImpersonationOf(HANDLE token) {
  UniqueKernelHandle impersonation;
  if (!DuplicateToken(token, SecurityImpersonation, impersonation.Receive())) return UniqueKernelHandle();
  return impersonation;
}

// The attributes of the Administrators group in `token`, or nothing when the
// token does not list it.
std::optional<DWORD> AdministratorsAttributes(HANDLE token, PSID administrators) {
  DWORD size = 0;
  GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
  std::vector<uint8_t> buffer(size);
  if (size == 0 || !GetTokenInformation(token, TokenGroups, buffer.data(), size, &size)) return std::nullopt;
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    if (EqualSid(groups->Groups[i].Sid, administrators)) return groups->Groups[i].Attributes;
  }
  return std::nullopt;
}

TEST(Win32SecurityTest, AnAdministratorsGroupThatOnlyDeniesDoesNotCount) {
  UniqueKernelHandle own;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY,
                               own.Receive()));
  UniqueKernelHandle ownImpersonation = ImpersonationOf(own.get());
  ASSERT_TRUE(ownImpersonation);
  EXPECT_EQ(IsTokenAdmin(ownImpersonation.get()), IsUserAdmin());

  SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
  UniqueHandle<SidTraits> administrators;
  ASSERT_TRUE(AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                       0, 0, 0, 0, administrators.Receive()));
  const std::optional<DWORD> attributes = AdministratorsAttributes(own.get(), administrators.get());
  if (!attributes) GTEST_SKIP() << "the tests run as a user outside the Administrators group";
  if ((*attributes & SE_GROUP_USE_FOR_DENY_ONLY) != 0) {
    // This process already runs with a filtered token (the group is listed,
    // but only to deny): that is no administrator.
    EXPECT_FALSE(IsUserAdmin());
    return;
  }
  EXPECT_TRUE(IsUserAdmin());

  // The token a filtered (UAC) logon gets: Administrators is deny-only.
  SID_AND_ATTRIBUTES denyOnly{administrators.get(), 0};
  UniqueKernelHandle filtered;
  ASSERT_TRUE(CreateRestrictedToken(own.get(), 0, 1, &denyOnly, 0, nullptr, 0, nullptr, filtered.Receive()));
  UniqueKernelHandle filteredImpersonation = ImpersonationOf(filtered.get());
  ASSERT_TRUE(filteredImpersonation);
  EXPECT_FALSE(IsTokenAdmin(filteredImpersonation.get()));

  // A thread that runs with the filtered token is no administrator either.
  ASSERT_TRUE(SetThreadToken(nullptr, filteredImpersonation.get()));
  const bool whileFiltered = IsUserAdmin();
  RevertToSelf();
  EXPECT_FALSE(whileFiltered);
  EXPECT_TRUE(IsUserAdmin());
}

}  // namespace
}  // namespace tk::platform::win32
