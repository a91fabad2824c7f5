// Win32 realisation of the process services.
#include "platform/win32/win32_process_table.h"

#include <windows.h>
#include <tlhelp32.h>

#include <string>

#include "platform/win32/unique_handle.h"
#include "platform/win32/wide_path.h"

namespace tk::platform::win32 {
namespace {

// A module snapshot of a process that is starting or ending can fail with
// ERROR_BAD_LENGTH; it is asked again a few times.
constexpr int kSnapshotAttempts = 5;

constexpr uint32_t kIdleProcessId = 0;
constexpr uint32_t kSystemProcessId = 4;

UniqueFile TakeSnapshot(DWORD flags, DWORD id) {
  for (int attempt = 0; attempt < kSnapshotAttempts; ++attempt) {
    UniqueFile snapshot(CreateToolhelp32Snapshot(flags, id));
    if (snapshot || GetLastError() != ERROR_BAD_LENGTH) return snapshot;
  }
  return UniqueFile();
}

constexpr uint64_t kPageSize = 0x1000;

// True for a protected process (the system's own services, the anti-malware
// service): the system starts only programs it has signed as such, and lets
// no other program read or end them, administrators included. Asked through
// ntdll's process-protection class (Windows 8.1 and later); where the system
// does not know the class, nothing is said to be protected.
bool IsProtectedProcess(DWORD pid) {
  using QueryInformationProcess = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  constexpr ULONG kProcessProtectionInformation = 61;
  static const auto query = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<QueryInformationProcess>(
                       reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationProcess")))
                 : nullptr;
  }();
  if (query == nullptr) return false;
  UniqueKernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  UCHAR protection = 0;  // the low three bits: 0 none, 1 light, 2 full
  ULONG size = 0;
  if (query(process.get(), kProcessProtectionInformation, &protection, sizeof protection, &size) < 0) return false;
  return size == sizeof protection && (protection & 0x7) != 0;
}

// The system's words for an error code, as UTF-8 without the line end.
std::string SystemMessage(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = length > 0 && text != nullptr ? std::wstring(text, length) : std::wstring();
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ')) {
    message.pop_back();
  }
  return message.empty() ? "error " + std::to_string(code) : Utf8FromWide(message);
}

// Why the module snapshot of process `id` failed with `error`: it ended, it
// is a 64-bit process and this is the 32-bit program (the system lists no
// 64-bit modules to it), or the system's message.
ModuleListFailure ModuleFailureOf(DWORD id, DWORD error) {
  UniqueKernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
  DWORD exitCode = 0;
  if (process && GetExitCodeProcess(process.get(), &exitCode) && exitCode != STILL_ACTIVE) {
    return {ModuleListFailure::Kind::kGone, {}};
  }
  if (!process && GetLastError() == ERROR_INVALID_PARAMETER) return {ModuleListFailure::Kind::kGone, {}};
  if constexpr (sizeof(void*) == 4) {
    BOOL selfUnderWow64 = FALSE;
    BOOL targetUnderWow64 = FALSE;
    if (process && IsWow64Process(GetCurrentProcess(), &selfUnderWow64) && selfUnderWow64 &&
        IsWow64Process(process.get(), &targetUnderWow64) && !targetUnderWow64) {
      return {ModuleListFailure::Kind::kOtherArchitecture, {}};
    }
  }
  // The snapshot reads the list the process's loader keeps in its memory.
  // These two say that list could not be read although the process was
  // opened: it has none (a system or minimal process, Wine's own console
  // host), or it is still being built (a retry comes first).
  if (error == ERROR_PARTIAL_COPY || error == ERROR_NOACCESS) {
    return {ModuleListFailure::Kind::kNoLoaderList, SystemMessage(error)};
  }
  return {ModuleListFailure::Kind::kFailed, SystemMessage(error)};
}

class Win32Process final : public Process {
 public:
  // `canQuery`: the handle holds the query right that VirtualQueryEx needs.
  Win32Process(UniqueKernelHandle handle, DWORD id, bool canQuery)
      : handle_(std::move(handle)), id_(id), canQuery_(canQuery) {}

  std::optional<std::vector<ModuleEntry>> Modules() override {
    UniqueFile snapshot = TakeSnapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, id_);
    // A process still starting has its loader's list half built: it is
    // asked again a few times before its failure is taken.
    for (int retry = 0; !snapshot && retry < 3 && GetLastError() == ERROR_PARTIAL_COPY; ++retry) {
      Sleep(10);
      snapshot = TakeSnapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, id_);
    }
    if (!snapshot) {
      modulesFailure_ = ModuleFailureOf(id_, GetLastError());
      return std::nullopt;
    }
    std::vector<ModuleEntry> modules;
    MODULEENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Module32FirstW(snapshot.get(), &entry); more; more = Module32NextW(snapshot.get(), &entry)) {
      modules.push_back(
          {Utf8FromWide(entry.szExePath), reinterpret_cast<uintptr_t>(entry.modBaseAddr), entry.modBaseSize});
    }
    return modules;
  }

  bool ReadMemory(uint64_t address, std::span<uint8_t> out) override {
    if (address > UINTPTR_MAX) return false;
    SIZE_T read = 0;
    return ReadProcessMemory(handle_.get(), reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(address)), out.data(),
                             out.size(), &read) &&
           read == out.size();
  }

  // The regions as VirtualQueryEx reports them: committed, and neither
  // no-access nor guard pages. Without the query right, the pages whose
  // first byte can be read.
  std::vector<MemoryRange> ReadableRanges(uint64_t address, uint64_t size) override {
    std::vector<MemoryRange> ranges;
    if (address > UINTPTR_MAX || size > UINTPTR_MAX - address) return ranges;
    if (!canQuery_) return ProbedRanges(address, size);
    const uint64_t end = address + size;
    uint64_t at = address;
    while (at < end) {
      MEMORY_BASIC_INFORMATION region{};
      if (VirtualQueryEx(handle_.get(), reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(at)), &region,
                         sizeof region) != sizeof region) {
        break;
      }
      const uint64_t regionStart = reinterpret_cast<uintptr_t>(region.BaseAddress);
      const uint64_t regionEnd = regionStart + region.RegionSize;
      if (region.RegionSize == 0 || regionEnd <= at) break;
      const uint64_t to = regionEnd < end ? regionEnd : end;
      const bool readable = region.State == MEM_COMMIT && (region.Protect & (PAGE_NOACCESS | PAGE_GUARD)) == 0;
      if (readable) ranges.push_back({at, to - at});
      at = to;
    }
    return ranges;
  }

  ModuleListFailure ModulesFailure() const override { return modulesFailure_; }

  bool Terminate() override { return TerminateProcess(handle_.get(), 0) != 0; }

 private:
  // A page is readable as a whole or not at all, so one byte read from each
  // tells the readable stretches; neighbouring pages join.
  std::vector<MemoryRange> ProbedRanges(uint64_t address, uint64_t size) {
    std::vector<MemoryRange> ranges;
    const uint64_t end = address + size;
    uint64_t at = address;
    while (at < end) {
      const uint64_t pageEnd = (at / kPageSize + 1) * kPageSize;
      const uint64_t to = pageEnd < end ? pageEnd : end;
      uint8_t byte = 0;
      if (ReadMemory(at, std::span<uint8_t>(&byte, 1))) {
        if (!ranges.empty() && ranges.back().start + ranges.back().size == at) {
          ranges.back().size += to - at;
        } else {
          ranges.push_back({at, to - at});
        }
      }
      at = to;
    }
    return ranges;
  }

  UniqueKernelHandle handle_;
  DWORD id_;
  bool canQuery_;
  ModuleListFailure modulesFailure_;
};

}  // namespace

std::optional<std::vector<ProcessEntry>> Win32ProcessTable::Snapshot() {
  UniqueFile snapshot = TakeSnapshot(TH32CS_SNAPPROCESS, 0);
  if (!snapshot) return std::nullopt;
  std::vector<ProcessEntry> processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    processes.push_back({entry.th32ProcessID, Utf8FromWide(entry.szExeFile)});
  }
  return processes;
}

OpenResult Win32ProcessTable::Open(uint32_t id) {
  // Terminate, memory operation and memory read: what the scan needs. The
  // query right lets the image be read region by region; a process whose
  // access list grants the three rights without it is still opened, and its
  // image is read page by page.
  constexpr DWORD kRights = PROCESS_TERMINATE | PROCESS_VM_OPERATION | PROCESS_VM_READ;
  static_assert(kRights == 0x19);
  const auto pid = static_cast<DWORD>(id);
  UniqueKernelHandle handle(OpenProcess(kRights | PROCESS_QUERY_INFORMATION, FALSE, pid));
  bool canQuery = static_cast<bool>(handle);
  if (!handle && GetLastError() == ERROR_ACCESS_DENIED) handle = UniqueKernelHandle(OpenProcess(kRights, FALSE, pid));
  if (!handle) {
    // The idle and system processes hold no program image to read.
    if (GetLastError() != ERROR_ACCESS_DENIED || id == kIdleProcessId || id == kSystemProcessId) {
      return Error<OpenError>{OpenError::kGone, "process"};
    }
    if (IsProtectedProcess(pid)) return Error<OpenError>{OpenError::kProtected, "process"};
    return Error<OpenError>{OpenError::kDenied, "process"};
  }
  return std::unique_ptr<Process>(std::make_unique<Win32Process>(std::move(handle), pid, canQuery));
}

}  // namespace tk::platform::win32
