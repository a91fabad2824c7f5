// Host files through the C runtime's wide fopen and commit (FlushFileBuffers);
// private folders by their access list.
#include <windows.h>
#include <aclapi.h>
#include <io.h>
#include <sddl.h>

#include <string>

#include "platform/durable_file.h"

namespace tk::platform {
namespace {

// Full access for the Administrators group (BA) and SYSTEM (SY), inherited
// by the folder's files and folders (OICI); "P": not inherited from above.
constexpr wchar_t kAdministratorsOnly[] = L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)";

// The security descriptor that kAdministratorsOnly describes, freed with LocalFree.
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
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdministratorsOnly, SDDL_REVISION_1, &sd.descriptor,
                                                            nullptr)) {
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
    return fail("cannot restrict to the administrators the folder");
  }
  return true;
}

}  // namespace tk::platform
