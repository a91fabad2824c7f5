// The single running instance: a named mutex in the session's namespace, and
// a window property by which a later start finds the running window.
#include "app/single_instance.h"

namespace tk::app {
namespace {

constexpr wchar_t kInstanceName[] = L"Local\\Quentar.TarnKiller.Instance";
constexpr wchar_t kMainWindowProperty[] = L"Quentar.TarnKiller.MainWindow";

BOOL CALLBACK FindMarked(HWND window, LPARAM found) {
  if (GetPropW(window, kMainWindowProperty) == nullptr) return TRUE;
  *reinterpret_cast<HWND*>(found) = window;
  return FALSE;
}

}  // namespace

bool AnotherInstanceRuns() {
  platform::win32::UniqueKernelHandle held(OpenMutexW(SYNCHRONIZE, FALSE, kInstanceName));
  // A name held by a copy with other rights cannot be opened, but is there.
  return held || GetLastError() == ERROR_ACCESS_DENIED;
}

platform::win32::UniqueKernelHandle ClaimInstance() {
  platform::win32::UniqueKernelHandle mutex(CreateMutexW(nullptr, FALSE, kInstanceName));
  if (!mutex || GetLastError() == ERROR_ALREADY_EXISTS) return platform::win32::UniqueKernelHandle();
  return mutex;
}

void MarkMainWindow(HWND window) { SetPropW(window, kMainWindowProperty, reinterpret_cast<HANDLE>(1)); }

bool ShowRunningInstance() {
  HWND window = nullptr;
  EnumWindows(&FindMarked, reinterpret_cast<LPARAM>(&window));
  if (window == nullptr || !IsWindowVisible(window)) return false;
  if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
  SetForegroundWindow(window);
  return true;
}

}  // namespace tk::app
