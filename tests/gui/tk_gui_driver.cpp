// tk_gui_driver: drives the Windows program from outside, as a user would,
// for the scripted tests under Wine. Each subcommand does one thing and
// prints its findings as UTF-8; texts to compare come as UTF-8 in hexadecimal
// so that no code page stands between the script and the window.
//
//   launch PATH [ARGS]            start a program, wait for it to end, print its exit code
//   launch-wait MS PATH [ARGS]    the same, waiting up to MS (259, still active, when it runs on)
//   start PATH [ARGS]             start a program, print its process id
//   start-env NAME VALUE PATH [ARGS]  the same with one environment variable set
//   find-main MS                  wait for the main window (six-digit caption):
//                                 prints HWND PID VISIBLE CAPTION IMAGE
//   find-dialog HEX MS            wait for a dialog whose caption is HEX; prints HWND
//   text HWND ID                  the text of a control (ID 0: the window itself)
//   wait-text HWND ID HEX MS      wait until a control's text is HEX
//   click HWND ID [ID...]         press buttons, in this order: every press is
//                                 queued before the window handles the first
//   close HWND                    the close box of a window
//   minimize HWND                 minimise a window
//   iconic HWND                   prints 1 when the window is minimised, else 0
//   count-main                    the number of main windows (six-digit captions)
//   enabled HWND ID               prints 1 or 0
//   visible HWND                  prints 1 or 0
//   rows HWND ID                  the rows of a list view, columns separated by a tab
//   priority PID                  the priority class of a process
//   wait-exit PID MS              wait until a process ends
//
// A process id is printed as PID@STARTED (its start time): an id may be given
// to a new process once the old one has ended, and wait-exit given PID@STARTED
// does not wait on a newer process that holds the same id. Commands reading a
// plain id read the part before the @.
//   lock PATH MS                  hold PATH open for MS, sharing it for reading only
//   screenshot HWND FILE.png      the window as a PNG picture
//   hole-host MS                  holds the test worm's bytes in its image, behind
//                                 a page made unreadable, prints "ready", waits MS
//   write-infected FILE HOST      an executable infected by a test worm (the
//                                 test marker in its first image, the trailer
//                                 behind the host) and, in HOST, its host
#include <windows.h>
#include <commctrl.h>

#include <zlib.h>

#include "tests/support/pe_builder.h"
#include "tests/support/test_marker.h"
#include "tests/support/worm_files.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

namespace {

// Three pages of the program's image: the worm's bytes go to the third, the
// second is made unreadable.
constexpr size_t kPage = 4096;
alignas(kPage) unsigned char gHolePages[3 * kPage] = {1};

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  if (bytes.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
  return out;
}

HWND ParseHwnd(const char* text) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(std::strtoull(text, nullptr, 0))); }

std::wstring WindowText(HWND hwnd) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &length)) return {};
  std::wstring text(length + 1, L'\0');
  DWORD_PTR copied = 0;
  SendMessageTimeoutW(hwnd, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG, 2000,
                      &copied);
  text.resize(copied);
  return text;
}

HWND Control(HWND window, int id) { return id == 0 ? window : GetDlgItem(window, id); }

std::wstring ProcessImage(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return {};
  wchar_t path[MAX_PATH * 2];
  DWORD size = MAX_PATH * 2;
  std::wstring image = QueryFullProcessImageNameW(process, 0, path, &size) ? std::wstring(path, size) : L"";
  CloseHandle(process);
  return image;
}

// The process's start time in 100 ns units (0 when it cannot be asked).
unsigned long long StartTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::string ProcessId(DWORD pid, HANDLE process) {
  return std::to_string(pid) + "@" + std::to_string(StartTime(process));
}

std::string ProcessId(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return std::to_string(pid) + "@0";
  std::string id = ProcessId(pid, process);
  CloseHandle(process);
  return id;
}

bool IsSixDigits(const std::wstring& text) {
  if (text.size() != 6) return false;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
  }
  return true;
}

struct Search {
  std::wstring caption;  // empty: a six-digit caption
  HWND found = nullptr;
  int count = 0;
  bool all = false;  // count them all instead of stopping at the first
};

BOOL CALLBACK FindWindowProc(HWND hwnd, LPARAM parameter) {
  auto* search = reinterpret_cast<Search*>(parameter);
  wchar_t className[64];
  GetClassNameW(hwnd, className, 64);
  if (std::wcscmp(className, L"#32770") != 0) return TRUE;
  std::wstring text = WindowText(hwnd);
  if (search->caption.empty() ? IsSixDigits(text) : text == search->caption) {
    search->found = hwnd;
    ++search->count;
    return search->all ? TRUE : FALSE;
  }
  return TRUE;
}

HWND WaitForWindow(const std::wstring& caption, DWORD timeoutMs) {
  DWORD start = GetTickCount();
  for (;;) {
    Search search{caption};
    EnumWindows(FindWindowProc, reinterpret_cast<LPARAM>(&search));
    if (search.found) return search.found;
    if (GetTickCount() - start > timeoutMs) return nullptr;
    Sleep(100);
  }
}

std::wstring CommandLineFor(int argc, wchar_t** argv, int first) {
  std::wstring line = L"\"" + std::wstring(argv[first]) + L"\"";
  for (int i = first + 1; i < argc; ++i) line += L" " + std::wstring(argv[i]);
  return line;
}

bool Start(int argc, wchar_t** argv, int first, PROCESS_INFORMATION& info) {
  std::wstring line = CommandLineFor(argc, argv, first);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  return CreateProcessW(argv[first], line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info) != 0;
}

// Reads the rows of a list view in another process through memory of its own.
int Rows(HWND list) {
  DWORD pid = 0;
  GetWindowThreadProcessId(list, &pid);
  HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
  if (!process) return 1;
  constexpr size_t kTextUnits = 1024;
  void* remote = VirtualAllocEx(process, nullptr, sizeof(LVITEMW) + kTextUnits * sizeof(wchar_t), MEM_COMMIT,
                                PAGE_READWRITE);
  if (!remote) return 1;
  auto* remoteText = reinterpret_cast<wchar_t*>(static_cast<uint8_t*>(remote) + sizeof(LVITEMW));
  LRESULT count = SendMessageW(list, LVM_GETITEMCOUNT, 0, 0);
  for (LRESULT row = 0; row < count; ++row) {
    std::string line;
    for (int column = 0; column < 2; ++column) {
      LVITEMW item{};
      item.iSubItem = column;
      item.pszText = remoteText;
      item.cchTextMax = kTextUnits;
      WriteProcessMemory(process, remote, &item, sizeof item, nullptr);
      LRESULT units = SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(remote));
      std::wstring text(static_cast<size_t>(units), L'\0');
      if (units > 0) ReadProcessMemory(process, remoteText, text.data(), static_cast<size_t>(units) * sizeof(wchar_t), nullptr);
      line += (column ? "\t" : "") + Utf8(text);
    }
    std::printf("%s\n", line.c_str());
  }
  VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  CloseHandle(process);
  return 0;
}

void PutBig32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void Chunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
  PutBig32(png, static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  PutBig32(png, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// The window as the screen shows it, from the screen's device context.
int Screenshot(HWND hwnd, const wchar_t* path) {
  SetForegroundWindow(hwnd);
  RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  Sleep(300);
  RECT r;
  GetWindowRect(hwnd, &r);
  const int width = r.right - r.left;
  const int height = r.bottom - r.top;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ previous = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
  GdiFlush();
  std::vector<uint8_t> raw;
  const auto* pixels = static_cast<const uint8_t*>(bits);
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = pixels + (static_cast<size_t>(y) * width + x) * 4;
      raw.push_back(p[2]);
      raw.push_back(p[1]);
      raw.push_back(p[0]);
    }
  }
  SelectObject(memory, previous);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);

  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> packed(packedSize);
  if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK) return 1;
  packed.resize(packedSize);
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  PutBig32(header, static_cast<uint32_t>(width));
  PutBig32(header, static_cast<uint32_t>(height));
  header.insert(header.end(), {8, 2, 0, 0, 0});
  Chunk(png, "IHDR", header);
  Chunk(png, "IDAT", packed);
  Chunk(png, "IEND", {});
  FILE* file = _wfopen(path, L"wb");
  if (!file) return 1;
  std::fwrite(png.data(), 1, png.size(), file);
  std::fclose(file);
  return 0;
}

int Fail(const char* what) {
  std::fprintf(stderr, "tk_gui_driver: %s\n", what);
  return 1;
}

int Run(int argc, wchar_t** argv) {
  if (argc < 2) return Fail("no command");
  const std::string command = Utf8(argv[1]);
  auto arg = [&](int i) { return i < argc ? Utf8(argv[i]) : std::string(); };
  auto number = [&](int i) { return static_cast<DWORD>(std::strtoul(arg(i).c_str(), nullptr, 0)); };

  if (command == "start-env") {
    if (argc < 5) return Fail("start-env NAME VALUE PATH");
    SetEnvironmentVariableW(argv[2], argv[3]);
    PROCESS_INFORMATION info{};
    if (!Start(argc, argv, 4, info)) return Fail("the program cannot be started");
    std::printf("%s\n", ProcessId(info.dwProcessId, info.hProcess).c_str());
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return 0;
  }
  if (command == "count-main") {
    Search search{};
    search.all = true;
    EnumWindows(FindWindowProc, reinterpret_cast<LPARAM>(&search));
    std::printf("%d\n", search.count);
    return 0;
  }
  if (command == "close") {
    PostMessageW(ParseHwnd(arg(2).c_str()), WM_CLOSE, 0, 0);
    return 0;
  }
  if (command == "minimize") {
    ShowWindow(ParseHwnd(arg(2).c_str()), SW_MINIMIZE);
    return 0;
  }
  if (command == "iconic") {
    std::printf("%d\n", IsIconic(ParseHwnd(arg(2).c_str())) ? 1 : 0);
    return 0;
  }
  if (command == "hole-host") {
    // The bytes are made here at run time, never stored in the program.
    const auto marker = tk::test::SetBTestFile();
    if (marker.size() > kPage) return Fail("the marker is larger than a page");
    std::copy(marker.begin(), marker.end(), gHolePages + 2 * kPage);
    DWORD previous = 0;
    if (!VirtualProtect(gHolePages + kPage, kPage, PAGE_NOACCESS, &previous)) return Fail("VirtualProtect");
    std::printf("ready\n");
    std::fflush(stdout);
    Sleep(number(2));
    return 0;
  }
  // Starts the program named at `first` (and its arguments) and prints its
  // process id ("start"), or waits for it and prints its exit code.
  auto launch = [&](int first, std::optional<DWORD> waitMs) {
    PROCESS_INFORMATION info{};
    if (!Start(argc, argv, first, info)) return Fail("the program cannot be started");
    if (!waitMs) {
      std::printf("%s\n", ProcessId(info.dwProcessId, info.hProcess).c_str());
    } else {
      WaitForSingleObject(info.hProcess, *waitMs);
      DWORD code = 0;
      GetExitCodeProcess(info.hProcess, &code);
      std::printf("%lu\n", code);
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return 0;
  };
  if (command == "launch-wait") {
    if (argc < 4) return Fail("launch-wait MS PATH [ARGS]");
    return launch(3, number(2));
  }
  if (command == "launch" || command == "start") {
    if (argc < 3) return Fail("no program");
    return launch(2, command == "start" ? std::nullopt : std::optional<DWORD>(60000));
  }
  if (command == "find-main" || command == "find-dialog") {
    const bool main = command == "find-main";
    HWND hwnd = WaitForWindow(main ? std::wstring() : FromHex(arg(2)), number(main ? 2 : 3));
    if (!hwnd) return Fail("no such window");
    if (!main) {
      std::printf("%llu\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(hwnd)));
      return 0;
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    std::printf("%llu %s %d %s %s\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(hwnd)),
                ProcessId(pid).c_str(),
                IsWindowVisible(hwnd) ? 1 : 0, Utf8(WindowText(hwnd)).c_str(), Utf8(ProcessImage(pid)).c_str());
    return 0;
  }
  if (command == "text") {
    std::printf("%s\n", Utf8(WindowText(Control(ParseHwnd(arg(2).c_str()), static_cast<int>(number(3))))).c_str());
    return 0;
  }
  if (command == "wait-text") {
    HWND control = Control(ParseHwnd(arg(2).c_str()), static_cast<int>(number(3)));
    const std::wstring want = FromHex(arg(4));
    DWORD start = GetTickCount();
    for (;;) {
      std::wstring text = WindowText(control);
      if (text == want) return 0;
      if (GetTickCount() - start > number(5)) {
        std::fprintf(stderr, "tk_gui_driver: the text is \"%s\", not \"%s\"\n", Utf8(text).c_str(), Utf8(want).c_str());
        return 1;
      }
      Sleep(100);
    }
  }
  if (command == "click") {
    std::vector<HWND> buttons;
    for (int i = 3; i < argc; ++i) {
      HWND button = Control(ParseHwnd(arg(2).c_str()), static_cast<int>(number(i)));
      if (!button) return Fail("no such control");
      buttons.push_back(button);
    }
    for (HWND button : buttons) PostMessageW(button, BM_CLICK, 0, 0);
    return 0;
  }
  if (command == "enabled" || command == "visible") {
    HWND hwnd = Control(ParseHwnd(arg(2).c_str()), command == "enabled" ? static_cast<int>(number(3)) : 0);
    std::printf("%d\n", (command == "enabled" ? IsWindowEnabled(hwnd) : IsWindowVisible(hwnd)) ? 1 : 0);
    return 0;
  }
  if (command == "rows") return Rows(Control(ParseHwnd(arg(2).c_str()), static_cast<int>(number(3))));
  if (command == "priority") {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, number(2));
    if (!process) return Fail("no such process");
    std::printf("0x%lx\n", GetPriorityClass(process));
    CloseHandle(process);
    return 0;
  }
  if (command == "wait-exit") {
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, number(2));
    if (!process) return 0;  // already gone
    const std::string id = arg(2);
    const size_t at = id.find('@');
    if (at != std::string::npos && std::to_string(StartTime(process)) != id.substr(at + 1)) {
      CloseHandle(process);
      return 0;  // the id now names a newer process: the one asked for has ended
    }
    DWORD result = WaitForSingleObject(process, number(3));
    CloseHandle(process);
    return result == WAIT_OBJECT_0 ? 0 : Fail("the process is still running");
  }
  if (command == "lock") {
    // Others may read the file, but not write, rename or delete it.
    HANDLE file = CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Fail("the file cannot be opened");
    std::printf("locked\n");
    std::fflush(stdout);
    Sleep(number(3));
    CloseHandle(file);
    return 0;
  }
  if (command == "screenshot") return Screenshot(ParseHwnd(arg(2).c_str()), argv[3]);
  if (command == "write-infected") {
    // The marker is made here at run time, never stored in the program.
    const auto host = tk::test::PlainPe(0x5000, 3);
    const auto infected =
        tk::test::Concat({tk::test::PeCarrying(0x4400, tk::test::SetBTestFile(), 2), host, tk::test::InfectionTrailer()});
    for (const auto& [path, bytes] : {std::pair{argv[2], &infected}, std::pair{argv[3], &host}}) {
      FILE* file = _wfopen(path, L"wb");
      if (!file) return Fail("the file cannot be written");
      std::fwrite(bytes->data(), 1, bytes->size(), file);
      std::fclose(file);
    }
    return 0;
  }
  return Fail("unknown command");
}

}  // namespace

int wmain(int argc, wchar_t** argv) { return Run(argc, argv); }
