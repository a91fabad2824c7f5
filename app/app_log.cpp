// The program's log file.
#include "app/app_log.h"

#include <windows.h>

#include <cwchar>

#include "platform/win32/unique_handle.h"

namespace tk::app {
namespace {

std::wstring LogFolder() {
  wchar_t data[MAX_PATH] = {};
  DWORD length = GetEnvironmentVariableW(L"ProgramData", data, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  return std::wstring(data, length) + L"\\TarnKiller";
}

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

void AppendLog(const std::wstring& line) {
  const std::wstring folder = LogFolder();
  if (folder.empty()) return;
  CreateDirectoryW(folder.c_str(), nullptr);
  // Appends only; others may read or append to the file meanwhile.
  platform::win32::UniqueFile file(CreateFileW((folder + L"\\TarnKiller.log").c_str(), FILE_APPEND_DATA,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return;
  SYSTEMTIME now;
  GetLocalTime(&now);
  wchar_t stamp[32];
  std::swprintf(stamp, 32, L"%04u-%02u-%02u %02u:%02u:%02u ", now.wYear, now.wMonth, now.wDay, now.wHour,
                now.wMinute, now.wSecond);
  const std::string bytes = Utf8(stamp + line + L"\r\n");
  DWORD written = 0;
  WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace tk::app
