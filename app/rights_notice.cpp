// The notice about missing rights.
#include "app/rights_notice.h"

#include "common/path_text.h"

namespace tk::app {
namespace {

// A folder's UTF-8 name in the wide text of the notice (UTF-16 on Windows).
std::wstring WideText(std::string_view utf8) {
  const std::u16string units = PathToUtf16(utf8);
  if constexpr (sizeof(wchar_t) == sizeof(char16_t)) return std::wstring(units.begin(), units.end());
  std::wstring out;
  for (size_t i = 0; i < units.size(); ++i) {
    const char32_t unit = units[i];
    const bool pair = unit >= 0xD800 && unit < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                      units[i + 1] < 0xE000;
    out += static_cast<wchar_t>(pair ? 0x10000 + ((unit - 0xD800) << 10) + (units[++i] - 0xDC00) : unit);
  }
  return out;
}

}  // namespace

RunRights CheckRunRights(platform::Security& security, bool homePathRecorded, std::string ownDataFolder) {
  return RunRights{security.IsUserAdmin(), homePathRecorded, std::move(ownDataFolder)};
}

std::vector<std::wstring> StepsThatCannotWork(const RunRights& rights) {
  std::vector<std::wstring> steps;
  if (!rights.administrator) {
    steps.push_back(L"结束其他用户的病毒进程");        // processes of other users cannot be opened
    steps.push_back(L"清除系统和程序文件夹中的文件");  // Windows and Program Files are not writable
  }
  // Without a recorded home path the update does not know what to replace;
  // the record lives under HKEY_LOCAL_MACHINE, which only an administrator writes.
  if (!rights.homePathRecorded) steps.push_back(L"在线升级");
  return steps;
}

std::wstring RightsNotice(const RunRights& rights) {
  const std::vector<std::wstring> steps = StepsThatCannotWork(rights);
  std::wstring notice;
  if (!steps.empty()) notice = rights.administrator ? L"未记录安装位置, 无法" : L"没有管理员权限, 无法";
  for (size_t i = 0; i < steps.size(); ++i) notice += (i == 0 ? L"" : L"、") + steps[i];
  if (!rights.ownDataFolder.empty()) {
    notice += (notice.empty() ? L"" : L"; ") + std::wstring(L"隔离区和日志只保存在本用户的文件夹 ") +
              WideText(rights.ownDataFolder);
  }
  return notice;
}

}  // namespace tk::app
