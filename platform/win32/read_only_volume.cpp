// The read-only volume test on Windows.
#include "platform/read_only_volume.h"

#include <windows.h>

#include <vector>

#include "platform/win32/wide_path.h"

namespace tk::platform {

bool OnReadOnlyVolume(const std::string& folder) {
  const std::wstring path = win32::Win32Path(folder);
  // Room for the path plus a trailing backslash and its terminating NUL.
  std::vector<wchar_t> volume(path.size() + 2);
  // A volume that cannot be found or asked about counts as not read-only.
  if (!GetVolumePathNameW(path.c_str(), volume.data(), static_cast<DWORD>(volume.size()))) return false;
  DWORD flags = 0;
  if (!GetVolumeInformationW(volume.data(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) return false;
  return (flags & FILE_READ_ONLY_VOLUME) != 0;
}

}  // namespace tk::platform
