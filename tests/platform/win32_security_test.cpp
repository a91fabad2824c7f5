// The administrator test against tokens the system filters: a group that is
// only there to deny access does not make an administrator.
#include "platform/win32/win32_security.h"

#include <windows.h>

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

TEST(Win32SecurityTest, AnAdministratorsGroupThatOnlyDeniesDoesNotCount) {
  UniqueKernelHandle own;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY,
                               own.Receive()));
  UniqueKernelHandle ownImpersonation = ImpersonationOf(own.get());
  ASSERT_TRUE(ownImpersonation);
  EXPECT_EQ(IsTokenAdmin(ownImpersonation.get()), IsUserAdmin());
  if (!IsUserAdmin()) GTEST_SKIP() << "the tests do not run as an administrator";

  SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
  UniqueHandle<SidTraits> administrators;
  ASSERT_TRUE(AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                       0, 0, 0, 0, administrators.Receive()));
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
