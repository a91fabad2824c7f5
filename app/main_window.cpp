// The main window on plain Win32. The window object is the scan's owner:
// ScanThread reaches it only through the ScanOwner operations, each a
// message sent to this window and handled on the user-interface thread
// before the call returns. The exit waits for a running scan to reach its
// end while it keeps handling those messages, so the scan can get there.
#include "app/main_window.h"

#include <commctrl.h>
#include <shellapi.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <memory>

#include "app/app_log.h"
#include "app/resource.h"
#include "app/run_gate.h"
#include "app/run_record.h"
#include "app/ui_text.h"
#include "app/update_dialog.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide_path.h"
#include "safety/quarantine_store.h"
#include "safety/safety_net.h"
#include "scan/scan_exit.h"
#include "scan/scan_sequence.h"
#include "scan/status_texts.h"

namespace tk::app {
namespace {

// The maker's web site (the caption of control 1003 names it too).
constexpr wchar_t kWebSite[] = L"https://www.quentar.example/";
constexpr UINT_PTR kAutoScanTimer = 1;
constexpr UINT kAutoScanDelayMs = 500;
// How long the exit waits for a stopped scan to reach its end. A scan polls
// the stop request between files and between bytes of a match, so it ends
// within moments; the bound only covers a system call that never returns.
constexpr DWORD kExitWaitMs = 60000;
constexpr int kFileNameColumnWidth = 350;
constexpr int kStateColumnWidth = 100;

enum OwnerMessage : UINT {
  kSetStatus = WM_APP + 1,  // lParam: const char*
  kAddRow,                  // lParam: const char*
  kSetTopRowState,          // lParam: const Outcome*
  kSetStartButtonText,      // lParam: const char*
  kEnableUpdate,            // wParam: on
  kExit,
  kAddDetection,            // lParam: const Detection*
  kNotExamined,             // lParam: const PlaceNotExamined*
  kChange,                  // lParam: const safety::Change*
  kScanThreadEnded,         // posted by the scan's thread as its last act
};

struct PlaceNotExamined {
  std::string_view path;
  std::string_view why;
  bool incomplete = true;  // the place leaves the run incomplete
};

// The about box has no behaviour of its own beyond closing.
INT_PTR CALLBACK AboutProc(HWND about, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_INITDIALOG) return TRUE;
  if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    EndDialog(about, LOWORD(wParam));
    return TRUE;
  }
  return FALSE;
}

// A run's locks: the run lock and the quarantine store (its own lock with
// it), handed to the safety net for the run and taken back at its end, so
// that the console's quarantine commands work while the window stays open.
class RunWithStore final : public platform::WorkFolderLock {
 public:
  RunWithStore(std::unique_ptr<platform::WorkFolderLock> lock, safety::QuarantineStore store, safety::SafetyNet& net)
      : lock_(std::move(lock)), store_(std::move(store)), net_(net) {
    net_.SetStore(&store_);
  }
  ~RunWithStore() override { net_.SetStore(nullptr); }
  RunWithStore(const RunWithStore&) = delete;
  RunWithStore& operator=(const RunWithStore&) = delete;

 private:
  std::unique_ptr<platform::WorkFolderLock> lock_;
  safety::QuarantineStore store_;
  safety::SafetyNet& net_;
};

class MainWindow final : public ScanOwner {
 public:
  explicit MainWindow(const MainWindowArgs& args)
      : args_(args), record_(args.reportOnly, [](std::string_view event, std::string_view text) {
          AppendLog(event, text);
        }) {
    context_.autoMode = args.autoMode;
    if (args.signatures) {
      context_.signatureSetA = args.signatures->signatureSetA;
      context_.matcherA = args.signatures->matcherA;
      context_.signatureSetB = args.signatures->signatureSetB;
      context_.matcherB = args.signatures->matcherB;
    }
  }

  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

  // ScanOwner, called from ScanThread.
  ScanContext& Context() override { return context_; }
  void SetStatusText(const char* text) override { Send(kSetStatus, 0, text); }
  void AddDetectionRow(const char* text) override { Send(kAddRow, 0, text); }
  void AddDetection(const Detection& detection) override {
    // The net labels the copies it keeps with the detection they belong to.
    if (args_.net) args_.net->SetDetection(detection.path.empty() ? std::string(detection.text ? detection.text : "")
                                                                  : std::string(detection.path));
    SendMessageW(hwnd_, kAddDetection, 0, reinterpret_cast<LPARAM>(&detection));
  }
  void NoteNotExamined(const UnexaminedPlace& unexamined) override {
    PlaceNotExamined place{unexamined.path, unexamined.Why(), LeavesRunIncomplete(unexamined.reason)};
    SendMessageW(hwnd_, kNotExamined, 0, reinterpret_cast<LPARAM>(&place));
  }
  void NotExamined(std::string_view path, std::string_view why) override {
    NoteNotExamined(UnexaminedPlace{path, why});
  }
  void SetTopRowState(const char* text) override {
    Outcome outcome;
    outcome.stateText = text;
    SetTopRowOutcome(outcome);
  }
  // The message is sent, so the outcome outlives its handling.
  void SetTopRowOutcome(const Outcome& outcome) override {
    SendMessageW(hwnd_, kSetTopRowState, 0, reinterpret_cast<LPARAM>(&outcome));
  }
  void SetStartButtonText(const char* text) override { Send(kSetStartButtonText, 0, text); }
  void EnableUpdateCommand(bool on) override { Send(kEnableUpdate, on ? 1 : 0, nullptr); }
  // The hidden mode's end, sent by the scan's thread after its run's end:
  // the exit does not wait for that thread, which waits for the exit.
  void ExitProgram() override { Send(kExit, 1, nullptr); }

 private:
  void Send(UINT message, WPARAM wParam, const char* text) {
    SendMessageW(hwnd_, message, wParam, reinterpret_cast<LPARAM>(text));
  }
  HWND Item(int id) const { return GetDlgItem(hwnd_, id); }

  void OnInit(HWND hwnd);
  void StartStop();
  void Exit(bool fromScanThread = false);
  void OpenWebSite();
  void DrawBanner(const DRAWITEMSTRUCT& item);
  void PaintIcon();
  void InsertRow(const char* text);
  void OnDetection(const Detection& detection);
  std::string DrivesText();
  void SetTopRowText(const Outcome& outcome);
  void SetStatus(const char* text);
  void WaitForScanEnd();

  MainWindowArgs args_;
  ScanContext context_;
  HWND hwnd_ = nullptr;
  HICON icon_ = nullptr;
  HICON smallIcon_ = nullptr;
  HBITMAP banner_ = nullptr;
  std::string homePath_;
  // Signalled when ScanThread has returned (manual reset, cleared at each start).
  platform::win32::UniqueKernelHandle scanEnded_{CreateEventW(nullptr, TRUE, TRUE, nullptr)};
  bool exiting_ = false;
  std::shared_ptr<UpdateSlot> updateSlot_ = std::make_shared<UpdateSlot>();
  // Open from a start to the scan thread's end, holding the run lock and,
  // for a run that changes files, the quarantine store.
  RunGate gate_{[this](std::string* error) -> std::unique_ptr<platform::WorkFolderLock> {
    platform::FileSystem* files = args_.engine ? args_.engine->services.files : nullptr;
    auto lock = files ? platform::LockRun(files->TempFolder(), files->StateFolder(), error) : nullptr;
    if (!lock || args_.net == nullptr || args_.net->reportOnly()) return lock;
    auto store = safety::QuarantineStore::Open(safety::PathFromUtf8(args_.quarantineFolder), error);
    if (!store) return nullptr;
    return std::make_unique<RunWithStore>(std::move(lock), std::move(*store), *args_.net);
  }};
  RunRecord record_;           // the log of the current run and its exit code
  ScanExit lastExit_ = ScanExit::kNothingFound;
  bool runEnded_ = false;      // a run has reached its end since the program started
};

void MainWindow::OnInit(HWND hwnd) {
  hwnd_ = hwnd;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  if (HMENU menu = GetSystemMenu(hwnd, FALSE)) {
    wchar_t entry[128] = {};
    if (LoadStringW(instance, IDS_ABOUT_ENTRY, entry, 128) > 0) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      AppendMenuW(menu, MF_STRING, IDM_ABOUT, entry);
    }
  }
  icon_ = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_PROGRAM), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                        GetSystemMetrics(SM_CYICON), 0));
  smallIcon_ = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_PROGRAM), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
  SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
  SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));
  homePath_ = args_.homePath;
  if (args_.net) {
    // Called on ScanThread inside a guarded call; handled here like every owner operation.
    args_.net->SetListener([hwnd](const safety::Change& change) {
      SendMessageW(hwnd, kChange, 0, reinterpret_cast<LPARAM>(&change));
    });
  }

  // The caption is six random digits, different at each start.
  std::srand(static_cast<unsigned>(std::time(nullptr) + 1));
  wchar_t caption[7];
  for (int i = 0; i < 6; ++i) caption[i] = static_cast<wchar_t>(L'0' + std::rand() % 10);
  caption[6] = L'\0';
  SetWindowTextW(hwnd, caption);

  if (banner_) DeleteObject(banner_);
  banner_ = LoadBitmapW(instance, MAKEINTRESOURCEW(IDB_BANNER));
  context_.scanRunning = false;
  context_.stopRequested = false;
  SetDlgItemTextW(hwnd, IDC_START_STOP, UiText(tk::texts::kStartScan).c_str());

  HWND list = Item(IDC_DETECTIONS);
  LVCOLUMNW column{};
  column.mask = LVCF_FMT | LVCF_TEXT | LVCF_WIDTH;
  column.fmt = LVCFMT_LEFT;
  column.cx = kStateColumnWidth;
  column.pszText = const_cast<wchar_t*>(L"状态");
  SendMessageW(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
  column.cx = kFileNameColumnWidth;
  column.pszText = const_cast<wchar_t*>(L"文件名");
  SendMessageW(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));

  // Missing rights are said before any scan starts, and stay until one does.
  SetDlgItemTextW(hwnd, IDC_STATUS, args_.rightsNotice.c_str());
  if (context_.autoMode) SetTimer(hwnd, kAutoScanTimer, kAutoScanDelayMs, nullptr);
}

void MainWindow::StartStop() {
  if (context_.scanRunning) {
    context_.stopRequested = true;
    EnableWindow(Item(IDC_CHECK_UPDATE), TRUE);
    return;
  }
  // A run is over only when its thread has ended (kScanThreadEnded), not
  // when it says it stopped; before then, and while another run holds the
  // run lock, Start starts nothing.
  std::string error;
  switch (gate_.TryStart(&error)) {
    case RunGate::Start::kStarted:
      break;
    case RunGate::Start::kStillRunning:
      return;
    case RunGate::Start::kRefused:
      AppendLog(platform::win32::WideFromUtf8(error));
      // A hidden start has nobody to tell and nothing left to do: it ends
      // as a run that did not reach its end.
      if (context_.autoMode) {
        Exit();
      } else {
        MessageBoxW(hwnd_, platform::win32::WideFromUtf8(error).c_str(), L"TarnKiller", MB_OK | MB_ICONINFORMATION);
      }
      return;
  }
  context_.scanRunning = true;
  context_.stopRequested = false;
  record_.Start(DrivesText(), args_.quarantineFolder);
  SendMessageW(Item(IDC_DETECTIONS), LVM_DELETEALLITEMS, 0, 0);
  ResetEvent(scanEnded_.get());
  HANDLE ended = scanEnded_.get();
  HWND window = hwnd_;
  if (StartScanThread(*args_.engine, *this, [ended, window] {
        SetEvent(ended);
        PostMessageW(window, kScanThreadEnded, 0, 0);
      })) {
    SetDlgItemTextW(hwnd_, IDC_START_STOP, L"停止扫描");
    EnableWindow(Item(IDC_CHECK_UPDATE), FALSE);
  } else {
    SetEvent(scanEnded_.get());
    gate_.Ended();
    MessageBoxW(hwnd_, L"开启扫描线程失败", L"TarnKiller", MB_OK | MB_ICONEXCLAMATION);
    context_.scanRunning = false;
    EnableWindow(Item(IDC_CHECK_UPDATE), TRUE);
  }
}

// A running scan is asked to stop and waited for: it ends at a safe point
// (the current file's change finished or not begun, the list file written).
// Then the process ends.
void MainWindow::Exit(bool fromScanThread) {
  if (exiting_) return;  // a second exit while the first one waits
  exiting_ = true;
  // A scan that said it stopped may still be writing its last files: its
  // thread's end is waited for too.
  if (gate_.running() && !fromScanThread) {
    if (context_.scanRunning) StartStop();
    for (int id : {IDC_START_STOP, IDC_EXIT, IDC_CHECK_UPDATE}) EnableWindow(Item(id), FALSE);
    WaitForScanEnd();
  }
  // The hidden mode says with its exit code what its run came to (a run that
  // did not reach its end was stopped); a window the user closes ends with 0.
  ScanExit code = ScanExit::kNothingFound;
  if (context_.autoMode) code = runEnded_ ? lastExit_ : ScanExit::kInterrupted;
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
}

// The drives the walk will visit: the fixed ones from C: to Z:.
std::string MainWindow::DrivesText() {
  std::string drives;
  platform::FileSystem* files = args_.engine ? args_.engine->services.files : nullptr;
  if (files == nullptr) return drives;
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    const std::string root = std::string(1, letter) + ":\\";
    if (files->DriveTypeOf(root) != platform::DriveType::kFixed) continue;
    if (!drives.empty()) drives += ' ';
    drives += root.substr(0, 2);
  }
  return drives;
}

// Waits on the scan's end while handling this thread's messages: the scan's
// owner operations are messages sent to this window, and a scan that waits
// for one of them could otherwise never end.
void MainWindow::WaitForScanEnd() {
  const ULONGLONG deadline = GetTickCount64() + kExitWaitMs;
  HANDLE ended = scanEnded_.get();
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return;
    DWORD result = MsgWaitForMultipleObjects(1, &ended, FALSE, static_cast<DWORD>(deadline - now), QS_ALLINPUT);
    if (result != WAIT_OBJECT_0 + 1) return;  // ended, timed out or failed
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (!IsDialogMessageW(hwnd_, &message)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    }
  }
}

void MainWindow::OpenWebSite() {
  ShellExecuteW(hwnd_, nullptr, kWebSite, nullptr, nullptr, SW_SHOW);
  EnableWindow(Item(IDC_WEB_SITE), FALSE);
  EnableWindow(Item(IDC_WEB_SITE), TRUE);
}

// The banner is stretched whole over the banner control.
void MainWindow::DrawBanner(const DRAWITEMSTRUCT& item) {
  if (!banner_) return;
  HDC memory = CreateCompatibleDC(item.hDC);
  if (!memory) return;
  BITMAP info{};
  GetObjectW(banner_, sizeof info, &info);
  HGDIOBJ previous = SelectObject(memory, banner_);
  const RECT& r = item.rcItem;
  SetStretchBltMode(item.hDC, HALFTONE);
  StretchBlt(item.hDC, r.left, r.top, r.right - r.left, r.bottom - r.top, memory, 0, 0, info.bmWidth,
             info.bmHeight, SRCCOPY);
  SelectObject(memory, previous);
  DeleteDC(memory);
}

void MainWindow::PaintIcon() {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(hwnd_, &paint);
  SendMessageW(hwnd_, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  RECT client;
  GetClientRect(hwnd_, &client);
  int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
  int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
  if (icon_) DrawIcon(dc, x, y, icon_);
  EndPaint(hwnd_, &paint);
}

void MainWindow::InsertRow(const char* text) {
  std::wstring wide = UiText(text);
  LVITEMW item{};
  item.mask = LVIF_TEXT;
  item.iItem = 0;
  item.pszText = wide.data();
  SendMessageW(Item(IDC_DETECTIONS), LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
}

void MainWindow::OnDetection(const Detection& detection) {
  if (detection.text == nullptr) return;
  InsertRow(detection.text);
  record_.Detected(Utf8(UiText(detection.text)), detection.reason, detection.action);
}

// A report-only run shows "仅报告" for each change it only answered; a
// failure shows as one in either mode.
void MainWindow::SetTopRowText(const Outcome& outcome) {
  std::wstring wide = UiText(outcome.stateText);
  if (record_.Outcome(outcome.code, Utf8(wide), outcome.why)) wide = kReportOnlyState;
  LVITEMW item{};
  item.iSubItem = 1;
  item.pszText = wide.data();
  SendMessageW(Item(IDC_DETECTIONS), LVM_SETITEMTEXTW, 0, reinterpret_cast<LPARAM>(&item));
}

// The two endings of a run say how many changes failed, so that a user who
// only reads the status line still learns that something is not clean.
void MainWindow::SetStatus(const char* text) {
  std::wstring wide = UiText(text);
  const bool interrupted = text != nullptr && std::strcmp(text, tk::texts::kUserInterrupted) == 0;
  const bool ending = interrupted || (text != nullptr && std::strcmp(text, tk::texts::kScanComplete) == 0);
  if (ending && record_.failed() > 0) {
    wchar_t summary[64];
    std::swprintf(summary, 64, L" (%llu 项%ls)", static_cast<unsigned long long>(record_.failed()),
                  UiText(tk::texts::kCleanFailed).c_str());
    wide += summary;
  }
  if (ending) {
    // A hidden run ignores the stop at its checkpoints, yet a stop still cut it short.
    lastExit_ = record_.Finish(interrupted || context_.stopRequested, Utf8(wide));
    runEnded_ = true;
  }
  SetDlgItemTextW(hwnd_, IDC_STATUS, wide.c_str());
}

INT_PTR CALLBACK MainWindow::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* self = reinterpret_cast<MainWindow*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, lParam);
    self->OnInit(hwnd);
    return TRUE;
  }
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return FALSE;
  switch (message) {
    case kSetStatus:
      self->SetStatus(reinterpret_cast<const char*>(lParam));
      return TRUE;
    case kAddRow:
      if (lParam != 0) self->InsertRow(reinterpret_cast<const char*>(lParam));
      return TRUE;
    case kSetTopRowState:
      if (lParam != 0) self->SetTopRowText(*reinterpret_cast<const Outcome*>(lParam));
      return TRUE;
    case kSetStartButtonText:
      SetDlgItemTextW(hwnd, IDC_START_STOP, UiText(reinterpret_cast<const char*>(lParam)).c_str());
      return TRUE;
    case kEnableUpdate:
      EnableWindow(self->Item(IDC_CHECK_UPDATE), wParam != 0);
      return TRUE;
    case kExit:
      self->Exit(wParam != 0);
      return TRUE;
    case kScanThreadEnded:
      self->gate_.Ended();
      return TRUE;
    case kAddDetection:
      if (lParam != 0) self->OnDetection(*reinterpret_cast<const Detection*>(lParam));
      return TRUE;
    case kNotExamined:
      if (lParam != 0) {
        // The scan's paths are in the ANSI code page, as the rows' texts.
        const auto& place = *reinterpret_cast<const PlaceNotExamined*>(lParam);
        self->record_.NotExamined(Utf8(UiText(std::string(place.path).c_str())), place.why, place.incomplete);
      }
      return TRUE;
    case kChange:
      if (lParam != 0) self->record_.Changed(*reinterpret_cast<const safety::Change*>(lParam));
      return TRUE;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDC_START_STOP: self->StartStop(); return TRUE;
        case IDC_EXIT: self->Exit(); return TRUE;
        case IDC_WEB_SITE: self->OpenWebSite(); return TRUE;
        case IDC_CHECK_UPDATE:
          CheckForUpdate(hwnd, self->homePath_, self->args_.services, self->updateSlot_, self->args_.releaseInstance,
                         [self] { self->Exit(); });
          return TRUE;
        case IDCANCEL: return TRUE;  // Escape does not close the window
      }
      return FALSE;
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == IDM_ABOUT) {
        DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_ABOUT), hwnd, &AboutProc, 0);
        return TRUE;
      }
      return FALSE;
    case WM_DRAWITEM:
      if (wParam == IDC_BANNER) {
        self->DrawBanner(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
        return TRUE;
      }
      return FALSE;
    case WM_PAINT:
      if (IsIconic(hwnd)) {
        self->PaintIcon();
        return TRUE;
      }
      return FALSE;
    case WM_QUERYDRAGICON:
      return reinterpret_cast<INT_PTR>(self->icon_);
    case WM_TIMER:
      KillTimer(hwnd, wParam);
      if (wParam == kAutoScanTimer) self->StartStop();
      return FALSE;
    case WM_CLOSE:  // as the exit button: a running scan ends at a safe point first
      self->Exit();
      return TRUE;
    case WM_DESTROY:
      self->context_.ownerAlive = false;  // the scan winds down
      return FALSE;
  }
  return FALSE;
}

}  // namespace

std::unique_ptr<ScanOwner> CreateMainWindow(HINSTANCE instance, const MainWindowArgs& args, HWND* hwnd) {
  auto window = std::make_unique<MainWindow>(args);
  *hwnd = CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_MAIN), nullptr, &MainWindow::DialogProc,
                             reinterpret_cast<LPARAM>(window.get()));
  if (*hwnd == nullptr) return nullptr;
  return window;
}

}  // namespace tk::app
