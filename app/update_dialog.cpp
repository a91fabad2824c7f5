// The update dialog on plain Win32. The dialog starts UpdateThread from its
// first timer and polls it every 100 ms. The thread shares the job and the
// view with the dialog through shared pointers, so a dialog closed while the
// thread runs leaves it nothing dangling: the view then reports the dialog
// gone and the thread ends at its next test.
#include "app/update_dialog.h"

#include <shellapi.h>

#include <atomic>
#include <memory>

#include "app/registry_record.h"
#include "app/resource.h"
#include "app/ui_text.h"
#include "app/update_check.h"
#include "platform/win32/wide_path.h"

namespace tk::app {
namespace {

constexpr UINT_PTR kPollTimer = 0;
constexpr UINT kFirstPollMs = 300;
constexpr UINT kPollMs = 100;

enum ViewMessage : UINT {
  kSetStatus = WM_APP + 1,  // lParam: const char*
  kSetButton,               // lParam: const char*
};

class DialogView final : public UpdateView {
 public:
  explicit DialogView(HWND hwnd) : hwnd_(hwnd) {}
  bool Exists() override { return !closed_ && IsWindow(hwnd_); }
  void SetStatus(const char* text) override { SendMessageW(hwnd_, kSetStatus, 0, reinterpret_cast<LPARAM>(text)); }
  void SetButtonText(const char* text) override {
    SendMessageW(hwnd_, kSetButton, 0, reinterpret_cast<LPARAM>(text));
  }
  // Called when the dialog is destroyed: its handle may be reused later.
  void MarkClosed() { closed_ = true; }

 private:
  HWND hwnd_;
  std::atomic<bool> closed_{false};
};

struct ThreadArgs {
  std::shared_ptr<UpdateJob> job;
  std::shared_ptr<DialogView> view;
  platform::Services services;
  std::shared_ptr<UpdateSlot> slot;
};

DWORD WINAPI UpdateThread(void* parameter) {
  std::unique_ptr<ThreadArgs> args(static_cast<ThreadArgs*>(parameter));
  if (args->services.files && args->services.downloads) {
    RunUpdate(*args->job, *args->view, *args->services.files, *args->services.downloads);
  }
  args->slot->busy = false;
  return 0;
}

struct UpdateDialog {
  std::shared_ptr<UpdateJob> job;
  std::shared_ptr<DialogView> view;
  platform::Services services;
  std::shared_ptr<UpdateSlot> slot;
  HANDLE thread = nullptr;
  bool threadRunning = false;

  void OnTimer(HWND hwnd, UINT_PTR timer) {
    KillTimer(hwnd, timer);
    if (!threadRunning) {
      threadRunning = true;
      slot->busy = true;
      auto* args = new ThreadArgs{job, view, services, slot};
      thread = CreateThread(nullptr, 0, &UpdateThread, args, 0, nullptr);
      if (thread == nullptr) {
        delete args;
        slot->busy = false;
      }
    }
    // A thread that could not be made counts as ended at once.
    if (thread != nullptr && WaitForSingleObject(thread, 0) == WAIT_TIMEOUT) {
      SetTimer(hwnd, timer, kPollMs, nullptr);
      return;
    }
    threadRunning = false;
    job->abortRequested = false;
    if (thread != nullptr) CloseHandle(thread);
    thread = nullptr;
  }

  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, lParam);
      auto* self = reinterpret_cast<UpdateDialog*>(lParam);
      self->view = std::make_shared<DialogView>(hwnd);
      SetTimer(hwnd, kPollTimer, kFirstPollMs, nullptr);
      return TRUE;
    }
    auto* self = reinterpret_cast<UpdateDialog*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return FALSE;
    switch (message) {
      case kSetStatus:
        SetDlgItemTextW(hwnd, IDC_STATUS, UiText(reinterpret_cast<const char*>(lParam)).c_str());
        return TRUE;
      case kSetButton:
        SetDlgItemTextW(hwnd, IDC_CHECK_UPDATE, UiText(reinterpret_cast<const char*>(lParam)).c_str());
        return TRUE;
      case WM_TIMER:
        self->OnTimer(hwnd, wParam);
        return TRUE;
      case WM_COMMAND:
        if (LOWORD(wParam) == IDC_CHECK_UPDATE) {
          if (self->threadRunning) {
            self->job->abortRequested = true;
          } else {
            EndDialog(hwnd, IDOK);
          }
          return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {  // close box or Escape, even while the thread runs
          EndDialog(hwnd, IDCANCEL);
          return TRUE;
        }
        return FALSE;
      case WM_DESTROY:
        self->view->MarkClosed();
        if (self->thread != nullptr) CloseHandle(self->thread);  // the thread runs on by itself
        self->thread = nullptr;
        return FALSE;
    }
    return FALSE;
  }
};

}  // namespace

void CheckForUpdate(HWND owner, const std::string& homePath, platform::Services services,
                    const std::shared_ptr<UpdateSlot>& slot, const std::function<void()>& releaseInstance,
                    const std::function<void()>& exitProgram) {
  if (homePath.empty() || services.files == nullptr || !slot) return;
  if (slot->busy) {
    MessageBoxW(owner, L"上一次升级仍在进行, 请等它结束后再检查更新", L"TarnKiller", MB_OK | MB_ICONINFORMATION);
    return;
  }
  auto checksum = FileChecksum(*services.files, homePath);
  if (!checksum) return;

  UpdateDialog dialog;
  dialog.job = std::make_shared<UpdateJob>();
  dialog.job->targetPath = homePath;
  dialog.job->currentChecksum = *checksum;
  dialog.job->server = ReadUpdateServer();
  dialog.services = services;
  dialog.slot = slot;
  DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_UPDATE), owner, &UpdateDialog::DialogProc,
                  reinterpret_cast<LPARAM>(&dialog));

  if (dialog.job->updateDone) {
    // The new program's first start must not find this copy's name held.
    if (releaseInstance) releaseInstance();
    ShellExecuteW(nullptr, L"open", platform::win32::WideFromUtf8(homePath).c_str(), nullptr, nullptr, SW_SHOW);
    exitProgram();
  }
}

}  // namespace tk::app
