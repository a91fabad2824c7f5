// The process table against a process whose access list grants terminate,
// memory-operation and memory-read rights, and nothing else: it is opened,
// its image read and the process ended.
#include "platform/win32/win32_process_table.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/unique_handle.h"

namespace tk::platform::win32 {
namespace {

constexpr char kChildVariable[] = "TK_PROCESS_TABLE_CHILD";

// Run again as the child of the test below, this waits to be ended.
TEST(Win32ProcessTableChild, WaitsToBeEnded) {
  if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "only run as the child of a process table test";
  Sleep(60000);
}

// Sets an environment variable for the life of the scope (null: unset),
// then puts back what was there.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    char old[256];
    const DWORD length = GetEnvironmentVariableA(name, old, sizeof old);
    if (length > 0 && length < sizeof old) old_ = std::string(old, length);
    had_ = length > 0 && length < sizeof old;
    SetEnvironmentVariableA(name, value);
  }
  ~ScopedVariable() { SetEnvironmentVariableA(name_, had_ ? old_.c_str() : nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// This test program again, running only the waiting test above (and not
// one shard of the tests, as this run may be). Zero, or the system's error.
DWORD StartWaitingChild(PROCESS_INFORMATION& child) {
  wchar_t self[MAX_PATH];
  if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return GetLastError();
  std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=Win32ProcessTableChild.WaitsToBeEnded";
  ScopedVariable asChild(kChildVariable, "1");
  ScopedVariable noShards("GTEST_TOTAL_SHARDS", nullptr);
  ScopedVariable noShardIndex("GTEST_SHARD_INDEX", nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  const BOOL started = CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                      nullptr, &startup, &child);
  return started ? 0 : GetLastError();
}

// Gives the process an access list with one entry: the current user may
// terminate it, operate on and read its memory, and wait for it.
bool GrantOnlyTerminateAndMemoryRights(HANDLE process) {
  UniqueKernelHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Receive())) return false;
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<uint8_t> user(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return false;
  PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  std::vector<uint8_t> acl(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
  auto* list = reinterpret_cast<ACL*>(acl.data());
  if (!InitializeAcl(list, static_cast<DWORD>(acl.size()), ACL_REVISION)) return false;
  if (!AddAccessAllowedAce(list, ACL_REVISION, 0x19 | SYNCHRONIZE, sid)) return false;
  SECURITY_DESCRIPTOR descriptor{};
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)) return false;
  if (!SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE)) return false;
  return SetKernelObjectSecurity(process, DACL_SECURITY_INFORMATION, &descriptor) != 0;
}

TEST(Win32ProcessTableTest, AProcessGrantingOnlyTheScansRightsIsOpenedReadAndEnded) {
  PROCESS_INFORMATION info{};
  ASSERT_EQ(StartWaitingChild(info), 0u);
  UniqueKernelHandle child(info.hProcess);
  UniqueKernelHandle thread(info.hThread);
  const auto pid = static_cast<uint32_t>(info.dwProcessId);

  // Where its image lies, learnt while every right is still granted.
  Win32ProcessTable table;
  uint64_t base = 0;
  for (int attempt = 0; attempt < 100 && base == 0; ++attempt) {
    if (auto opened = table.Open(pid)) {
      if (auto modules = (*opened)->Modules(); modules && !modules->empty()) base = modules->front().base;
    }
    if (base == 0) Sleep(50);
  }
  ASSERT_NE(base, 0u);

  ASSERT_TRUE(GrantOnlyTerminateAndMemoryRights(child.get()));
  UniqueKernelHandle withQuery(
      OpenProcess(PROCESS_TERMINATE | PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_QUERY_INFORMATION, FALSE,
                  static_cast<DWORD>(pid)));
  if (withQuery) {
    TerminateProcess(child.get(), 0);
    GTEST_SKIP() << "this system does not apply a process's access list to its own user";
  }

  auto opened = table.Open(pid);
  ASSERT_TRUE(opened) << "refused: " << static_cast<int>(opened.error().code);
  Process& process = **opened;
  const std::vector<MemoryRange> ranges = process.ReadableRanges(base, 0x2000);
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.front().start, base);
  uint8_t header[2] = {};
  ASSERT_TRUE(process.ReadMemory(base, header));
  EXPECT_EQ(std::memcmp(header, "MZ", 2), 0);
  EXPECT_TRUE(process.Terminate());
  EXPECT_EQ(WaitForSingleObject(child.get(), 10000), WAIT_OBJECT_0);
}

}  // namespace
}  // namespace tk::platform::win32
