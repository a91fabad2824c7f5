#include "platform/win32/offline_hive_check.h"

#include <windows.h>

#include <atomic>
#include <vector>

#include "platform/win32/unique_handle.h"
#include "platform/win32/wide_path.h"

namespace tk::platform::win32 {
namespace {

using hive::HiveDump;
using hive::HiveDumpEntry;
using hive::HiveRead;
using R = HiveRead<HiveDump>;

// Windows keeps at most 512 levels of keys.
constexpr size_t kMaxDepth = 512;
// A value name is at most 16,383 units.
constexpr DWORD kMaxValueName = 16384;
constexpr DWORD kRegProcessAppKey = 0x1;  // REG_PROCESS_APPKEY: private to this process

using LoadAppKey = LONG(WINAPI*)(LPCWSTR, PHKEY, REGSAM, DWORD, DWORD);

// Advapi32's RegLoadAppKeyW (Vista and later); null where the system has none.
LoadAppKey LoadAppKeyCall() {
  static const LoadAppKey call = [] {
    HMODULE advapi = GetModuleHandleW(L"advapi32.dll");
    if (advapi == nullptr) advapi = LoadLibraryW(L"advapi32.dll");
    return advapi ? reinterpret_cast<LoadAppKey>(reinterpret_cast<void*>(GetProcAddress(advapi, "RegLoadAppKeyW")))
                  : nullptr;
  }();
  return call;
}

std::string ErrorText(std::string_view what, LONG error) { return std::string(what) + " (error " + std::to_string(error) + ")"; }

// What one reading has taken so far: a hive holds no more keys, values or
// data than its own length, unless its cells are shared between values.
struct Budget {
  uint64_t left = 0;
  bool Take(uint64_t amount) {
    if (amount > left) return false;
    left -= amount;
    return true;
  }
};

// Reads `key` and everything below it into `out`, in the reader's order.
std::string DumpKey(HKEY key, const std::vector<std::u16string>& path, size_t depth, Budget& budget, HiveDump& out) {
  DWORD subkeys = 0, maxSubkey = 0, values = 0, maxName = 0, maxData = 0;
  if (LONG error = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &maxSubkey, nullptr, &values, &maxName,
                                    &maxData, nullptr, nullptr);
      error != ERROR_SUCCESS) {
    return ErrorText("the system's reader cannot read a key", error);
  }
  if (!budget.Take(8)) return "the system's reader sees more keys and values than the hive holds";
  out.push_back(HiveDumpEntry{true, path, {}, 0, {}});
  std::vector<wchar_t> name(kMaxValueName + 1);
  std::vector<uint8_t> data(std::max<DWORD>(maxData, 1));
  for (DWORD i = 0;; ++i) {
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD dataLength = static_cast<DWORD>(data.size());
    DWORD type = 0;
    LONG error = RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type, data.data(), &dataLength);
    if (error == ERROR_MORE_DATA && dataLength > data.size() && budget.left >= dataLength) {
      data.resize(dataLength);
      nameLength = static_cast<DWORD>(name.size());
      error = RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type, data.data(), &dataLength);
    }
    if (error == ERROR_NO_MORE_ITEMS) break;
    if (error != ERROR_SUCCESS) return ErrorText("the system's reader cannot read a value", error);
    if (!budget.Take(8 + uint64_t{dataLength})) return "the system's reader sees more data than the hive holds";
    out.push_back(HiveDumpEntry{false, path, std::u16string(name.begin(), name.begin() + nameLength), type,
                                std::string(data.begin(), data.begin() + dataLength)});
  }
  // Subkeys are opened by name: a name the system would read as another
  // key's (a NUL or a backslash in it, two alike but for case) makes the
  // reading unsure, so it fails.
  std::vector<std::wstring> names;
  for (DWORD i = 0;; ++i) {
    std::vector<wchar_t> child(std::max<DWORD>(maxSubkey, 255) + 1);
    DWORD length = static_cast<DWORD>(child.size());
    LONG error = RegEnumKeyExW(key, i, child.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (error == ERROR_NO_MORE_ITEMS) break;
    if (error != ERROR_SUCCESS) return ErrorText("the system's reader cannot list a key's subkeys", error);
    std::wstring childName(child.data(), length);
    if (childName.empty() || childName.find_first_of(std::wstring(L"\\\0", 2)) != std::wstring::npos) {
      return "the system's reader meets a key name it cannot open by name";
    }
    for (const std::wstring& other : names) {
      if (CompareStringOrdinal(other.data(), static_cast<int>(other.size()), childName.data(),
                               static_cast<int>(childName.size()), TRUE) == CSTR_EQUAL) {
        return "the system's reader meets two subkeys with one name";
      }
    }
    names.push_back(std::move(childName));
  }
  if (!names.empty() && depth + 1 >= kMaxDepth) return "the system's reader meets keys nested deeper than 512 levels";
  for (const std::wstring& childName : names) {
    UniqueKey child;
    if (LONG error = RegOpenKeyExW(key, childName.c_str(), 0, KEY_READ, child.Receive()); error != ERROR_SUCCESS) {
      return ErrorText("the system's reader cannot open a key", error);
    }
    std::vector<std::u16string> childPath = path;
    childPath.emplace_back(childName.begin(), childName.end());
    if (std::string why = DumpKey(child.get(), childPath, depth + 1, budget, out); !why.empty()) return why;
  }
  return {};
}

class SystemReader final : public HiveDumpReader {
 public:
  HiveRead<HiveDump> Dump(const std::string& file) override {
    const LoadAppKey load = LoadAppKeyCall();
    if (load == nullptr) return R::Fail("the system has no offline hive reader (RegLoadAppKeyW)");
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    const std::wstring native = Win32Path(file);
    if (!GetFileAttributesExW(native.c_str(), GetFileExInfoStandard, &attributes)) {
      return R::Fail("the private copy of the hive is gone");
    }
    HKEY raw = nullptr;
    if (LONG error = load(native.c_str(), &raw, KEY_READ, kRegProcessAppKey, 0); error != ERROR_SUCCESS) {
      return R::Fail(ErrorText("the system does not load the hive", error));
    }
    // A key that cannot be asked about is no key (Wine's stub hands back a
    // made-up value): it is not closed, as it is no handle of this process.
    DWORD subkeys = 0;
    if (LONG error = RegQueryInfoKeyW(raw, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
        error != ERROR_SUCCESS) {
      return R::Fail(ErrorText("the system's offline hive reader gives no key to read", error));
    }
    UniqueKey root(raw);
    Budget budget{(uint64_t{attributes.nFileSizeHigh} << 32 | attributes.nFileSizeLow) + 4096};
    HiveDump dump;
    if (std::string why = DumpKey(root.get(), {}, 0, budget, dump); !why.empty()) return R::Fail(why);
    return {std::move(dump), {}};
  }
};

// Removes a private copy and the logs the system may have made beside it.
// The system lets go of an application hive once its last key is closed,
// which may take a moment.
void RemoveCopy(const std::wstring& native) {
  for (const wchar_t* suffix : {L".LOG1", L".LOG2", L".LOG", L""}) {
    const std::wstring name = native + suffix;
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (DeleteFileW(name.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND) break;
      Sleep(50);
    }
  }
}

}  // namespace

std::unique_ptr<HiveDumpReader> SystemHiveReader() { return std::make_unique<SystemReader>(); }

OfflineHiveCheck::OfflineHiveCheck(std::string workFolder, std::unique_ptr<HiveDumpReader> reader)
    : workFolder_(std::move(workFolder)), reader_(std::move(reader)) {
  if (!workFolder_.empty() && workFolder_.back() != '\\' && workFolder_.back() != '/') workFolder_ += '\\';
}

HiveRead<HiveDump> OfflineHiveCheck::DumpCopy(const std::vector<uint8_t>& bytes) {
  static std::atomic<unsigned> next{0};
  if (workFolder_.empty()) return R::Fail("no work folder for a copy of the hive");
  // A new file of this run's own, never one found in place.
  std::string file;
  UniqueFile copy;
  for (int attempt = 0; attempt < 100 && !copy; ++attempt) {
    file = workFolder_ + "hive-check-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(next++) + ".dat";
    copy = UniqueFile(CreateFileW(Win32Path(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!copy && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!copy) return R::Fail("a private copy of the hive cannot be made");
  bool written = true;
  for (size_t done = 0; written && done < bytes.size();) {
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    written = WriteFile(copy.get(), bytes.data() + done, want, &put, nullptr) && put > 0;
    done += put;
  }
  copy.Reset();
  const std::wstring native = Win32Path(file);
  if (!written) {
    RemoveCopy(native);
    return R::Fail("a private copy of the hive cannot be written");
  }
  auto dump = reader_->Dump(file);
  RemoveCopy(native);
  return dump;
}

std::string OfflineHiveCheck::Check(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                                    const hive::IntendedChange& change) {
  auto old = DumpCopy(before);
  if (!old.value) return "before the change, " + old.error;
  auto now = DumpCopy(after);
  if (!now.value) return "after the change, " + now.error;
  return hive::CompareDumps(std::move(*old.value), *now.value, change);
}

}  // namespace tk::platform::win32
