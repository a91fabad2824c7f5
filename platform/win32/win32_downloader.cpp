// Win32 realisation of the downloads.
#include "platform/win32/win32_downloader.h"

#include <windows.h>
#include <urlmon.h>
#include <wininet.h>

#include <string>

#include "platform/win32/wide_path.h"

namespace tk::platform::win32 {

bool Win32Downloader::Download(std::string_view url, std::string_view path) {
  const std::string address(url);
  const std::wstring file = Win32Path(path);
  // URLDownloadToFile may answer from the browser cache; a version file
  // fetched before would then hide a newer one.
  DeleteUrlCacheEntryA(address.c_str());
  return URLDownloadToFileW(nullptr, WideFromUtf8(address).c_str(), file.c_str(), 0, nullptr) == S_OK;
}

}  // namespace tk::platform::win32
