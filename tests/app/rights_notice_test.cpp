// The notice of a run without administrator rights.
#include "app/rights_notice.h"

#include <gtest/gtest.h>

namespace tk::app {
namespace {

class FakeToken final : public platform::Security {
 public:
  explicit FakeToken(bool administrator) : administrator_(administrator) {}
  bool IsUserAdmin() override { return administrator_; }

 private:
  bool administrator_;
};

TEST(RightsNoticeTest, NamesTheStepsThatCannotWork) {
  const struct {
    const char* name;
    bool administrator;
    bool homePathRecorded;
    std::string ownDataFolder;
    std::vector<std::wstring> steps;
    std::wstring notice;
  } cases[] = {
      {"an administrator", true, true, "", {}, L""},
      // A token without administrator rights: the first start could not
      // record the home path either.
      {"a token without administrator rights", false, false, "",
       {L"结束其他用户的病毒进程", L"清除系统和程序文件夹中的文件", L"在线升级"},
       L"没有管理员权限, 无法结束其他用户的病毒进程、清除系统和程序文件夹中的文件、在线升级"},
      {"a declined elevation after an elevated first start", false, true, "",
       {L"结束其他用户的病毒进程", L"清除系统和程序文件夹中的文件"},
       L"没有管理员权限, 无法结束其他用户的病毒进程、清除系统和程序文件夹中的文件"},
      {"an administrator without a home path", true, false, "", {L"在线升级"}, L"未记录安装位置, 无法在线升级"},
      // The quarantine and the log move to the user's own folder: said, with
      // the folder, so the user knows where the undo lives.
      {"a declined elevation, with the user's own quarantine", false, true,
       "C:\\Users\\\xE5\xBC\xA0\\AppData\\Local\\TarnKiller",
       {L"结束其他用户的病毒进程", L"清除系统和程序文件夹中的文件"},
       L"没有管理员权限, 无法结束其他用户的病毒进程、清除系统和程序文件夹中的文件; "
       L"隔离区和日志只保存在本用户的文件夹 C:\\Users\\\u5F20\\AppData\\Local\\TarnKiller"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeToken token(c.administrator);
    const RunRights rights = CheckRunRights(token, c.homePathRecorded, c.ownDataFolder);
    EXPECT_EQ(rights.administrator, c.administrator);
    EXPECT_EQ(StepsThatCannotWork(rights), c.steps);
    EXPECT_EQ(RightsNotice(rights), c.notice);
  }
}

}  // namespace
}  // namespace tk::app
