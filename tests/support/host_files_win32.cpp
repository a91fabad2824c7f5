// The Win32 file services for tests. Host paths as they take them: verbatim ("\\?\C:\..."),
// so that a path on the host's C: is not taken for one on a mapped C:. And
// folder links: a junction, else a directory symbolic link.
#include <windows.h>
#include <winioctl.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "tests/support/test_platform.h"

#include "platform/win32/win32_file_system.h"
#include "platform/win32/win32_text_codec.h"

namespace tk::test {
namespace {

// The mount-point reparse buffer (the layout of REPARSE_DATA_BUFFER's
// MountPointReparseBuffer, which mingw's user-mode headers leave out).
bool MakeJunction(const std::filesystem::path& target, const std::filesystem::path& link) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  HANDLE handle = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    RemoveDirectoryW(link.c_str());
    return false;
  }
  std::wstring substitute = L"\\??\\" + std::filesystem::absolute(target).make_preferred().wstring();
  std::wstring print = std::filesystem::absolute(target).make_preferred().wstring();
  const size_t substituteBytes = substitute.size() * sizeof(wchar_t);
  const size_t printBytes = print.size() * sizeof(wchar_t);
  const size_t pathBytes = substituteBytes + sizeof(wchar_t) + printBytes + sizeof(wchar_t);
  constexpr size_t kHeader = 8;      // tag, data length, reserved
  constexpr size_t kMountHeader = 8;  // four 16-bit offsets and lengths
  std::vector<uint8_t> buffer(kHeader + kMountHeader + pathBytes, 0);
  auto put16 = [&](size_t at, size_t value) {
    buffer[at] = static_cast<uint8_t>(value);
    buffer[at + 1] = static_cast<uint8_t>(value >> 8);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, sizeof tag);
  put16(4, kMountHeader + pathBytes);
  put16(kHeader + 0, 0);
  put16(kHeader + 2, substituteBytes);
  put16(kHeader + 4, substituteBytes + sizeof(wchar_t));
  put16(kHeader + 6, printBytes);
  std::memcpy(buffer.data() + kHeader + kMountHeader, substitute.data(), substituteBytes);
  std::memcpy(buffer.data() + kHeader + kMountHeader + substituteBytes + sizeof(wchar_t), print.data(), printBytes);
  DWORD returned = 0;
  bool ok = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                            nullptr, 0, &returned, nullptr) != 0;
  CloseHandle(handle);
  if (!ok) RemoveDirectoryW(link.c_str());
  return ok;
}

}  // namespace

std::unique_ptr<platform::FileSystem> NewHostFileSystem(const std::vector<std::pair<char, std::string>>& drives,
                                                        const std::string& tempFolder,
                                                        const std::string& stateFolder) {
  platform::win32::DriveMap map;
  for (const auto& [letter, folder] : drives) map.Map(letter, folder);
  return std::make_unique<platform::win32::Win32FileSystem>(std::move(map), tempFolder, stateFolder);
}

std::unique_ptr<platform::TextCodec> NewHostTextCodec() { return std::make_unique<platform::win32::Win32TextCodec>(); }

std::string OwnProgramPath() {
  char path[MAX_PATH * 2];
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  return length > 0 && length < sizeof path ? std::string(path, length) : std::string();
}

std::string HostPathText(const std::filesystem::path& path) {
  std::filesystem::path preferred = path;
  preferred.make_preferred();
  const std::u8string text = preferred.u8string();
  return "\\\\?\\" + std::string(text.begin(), text.end());
}

bool MakeDirectoryLink(const std::filesystem::path& target, const std::filesystem::path& link, std::string* why) {
  // Some systems report success without making anything (Wine 8 does so for
  // symbolic links), so the link is looked at afterwards.
  auto isLink = [&] {
    DWORD attributes = GetFileAttributesW(link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  };
  if (MakeJunction(target, link) && isLink()) return true;
  constexpr DWORD kAllowUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | kAllowUnprivileged) &&
      isLink()) {
    return true;
  }
  if (why) *why = "neither a junction nor a symbolic link could be made (error " + std::to_string(GetLastError()) + ")";
  return false;
}

}  // namespace tk::test
