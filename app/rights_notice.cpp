// The notice about missing rights.
#include "app/rights_notice.h"

namespace tk::app {

RunRights CheckRunRights(platform::Security& security, bool homePathRecorded) {
  return RunRights{security.IsUserAdmin(), homePathRecorded};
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
  if (steps.empty()) return {};
  std::wstring notice = rights.administrator ? L"未记录安装位置, 无法" : L"没有管理员权限, 无法";
  for (size_t i = 0; i < steps.size(); ++i) notice += (i == 0 ? L"" : L"、") + steps[i];
  return notice;
}

}  // namespace tk::app
