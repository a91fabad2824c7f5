// Host files through the C runtime's wide fopen and commit (FlushFileBuffers);
// private folders by their access list.
#include <windows.h>
#include <aclapi.h>
#include <io.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "platform/durable_file.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/win32_security.h"

namespace tk::platform {
namespace {

// Full access for the Administrators group (BA) and SYSTEM (SY), inherited
// by the folder's files and folders (OICI); "P": not inherited from above.
constexpr wchar_t kAdministratorsOnly[] = L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)";

// The user this process runs as, in the string form of a security
// identifier; empty when the token does not tell.
std::wstring CurrentUserSid() {
  win32::UniqueKernelHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Receive())) return {};
  DWORD needed = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &needed);
  if (needed == 0) return {};
  std::vector<uint8_t> user(needed);
  LPWSTR text = nullptr;
  if (!GetTokenInformation(token.get(), TokenUser, user.data(), needed, &needed) ||
      !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) {
    return {};
  }
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

// An administrator's private folders are the administrators' and SYSTEM's
// alone; those of a run without administrator rights (its quarantine in the
// user's own folder) are that user's and SYSTEM's alone.
std::wstring PrivateAccessList() {
  if (win32::IsUserAdmin()) return kAdministratorsOnly;
  const std::wstring user = CurrentUserSid();
  return user.empty() ? std::wstring() : L"D:P(A;OICI;FA;;;" + user + L")(A;OICI;FA;;;SY)";
}

// The security descriptor of an access list, freed with LocalFree.
struct LocalDescriptor {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ~LocalDescriptor() {
    if (descriptor) LocalFree(descriptor);
  }
};

}  // namespace

std::FILE* OpenHostFile(const std::filesystem::path& path, const char* mode) {
  const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
  return _wfopen(path.c_str(), wideMode.c_str());
}

bool SyncToDisk(std::FILE* file) { return std::fflush(file) == 0 && _commit(_fileno(file)) == 0; }

bool MakePrivateFolder(const std::filesystem::path& folder, std::string* error) {
  auto fail = [&](const char* what) {
    const std::u8string name = folder.u8string();  // string() throws on what the code page cannot spell
    if (error) {
      *error = std::string(what) + " " + std::string(name.begin(), name.end()) + " (error " +
               std::to_string(GetLastError()) + ")";
    }
    return false;
  };
  LocalDescriptor sd;
  const std::wstring accessList = PrivateAccessList();
  if (accessList.empty() || !ConvertStringSecurityDescriptorToSecurityDescriptorW(accessList.c_str(), SDDL_REVISION_1,
                                                                                  &sd.descriptor, nullptr)) {
    return fail("cannot build the access list for");
  }
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  // A new folder is born restricted; one that exists is restricted below.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd.descriptor, FALSE};
  if (!CreateDirectoryW(folder.c_str(), &attributes) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return fail("cannot make the folder");
  }
  if (!std::filesystem::is_directory(folder, ec)) return fail("cannot make the folder");
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd.descriptor, &present, &dacl, &defaulted) || !present) {
    return fail("cannot build the access list for");
  }
  std::wstring name = folder.wstring();
  const DWORD result = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                             nullptr, dacl, nullptr);
  if (result != ERROR_SUCCESS) {
    SetLastError(result);
    return fail("cannot restrict the access list of the folder");
  }
  return true;
}

}  // namespace tk::platform
