// The place of an open handle and the comparison with the place asked for.
#include "platform/win32/handle_place.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tk::platform::win32 {
namespace {

std::wstring_view TrimSeparators(std::wstring_view path) {
  auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  while (!path.empty() && separator(path.front())) path.remove_prefix(1);
  while (!path.empty() && separator(path.back())) path.remove_suffix(1);
  return path;
}

bool SameIgnoringCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace

std::optional<std::wstring> PlaceOf(HANDLE handle) {
  // The file system's name of the open file below its volume, as the open
  // reached it (after any link or junction). Most names fit the short
  // buffer; the long one holds any path the system has.
  constexpr size_t kLongest = 32768;
  for (size_t units : {size_t{MAX_PATH + 1}, kLongest}) {
    std::vector<uint8_t> buffer(offsetof(FILE_NAME_INFO, FileName) + units * sizeof(wchar_t));
    if (GetFileInformationByHandleEx(handle, FileNameInfo, buffer.data(), static_cast<DWORD>(buffer.size()))) {
      const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buffer.data());
      const size_t length = std::min<size_t>(info->FileNameLength / sizeof(wchar_t), units);
      return std::wstring(info->FileName, length);
    }
    if (GetLastError() != ERROR_MORE_DATA) break;
  }
  return std::nullopt;
}

bool IsPlaceBelow(std::wstring_view place, std::wstring_view rootPlace, std::wstring_view rest) {
  place = TrimSeparators(place);
  rootPlace = TrimSeparators(rootPlace);
  rest = TrimSeparators(rest);
  if (!SameIgnoringCase(place.substr(0, rootPlace.size()), rootPlace)) return false;
  place.remove_prefix(rootPlace.size());
  // What follows the root's place starts a new name (a name "tree2" is not below "tree").
  if (!place.empty() && !rootPlace.empty() && place.front() != L'\\') return false;
  place = TrimSeparators(place);
  // Name by name, so that "a/b" and "a\b" ask for the same place and no
  // empty name or "." slips through.
  while (!rest.empty() || !place.empty()) {
    const size_t restEnd = rest.find_first_of(L"\\/");
    const size_t placeEnd = place.find(L'\\');
    const std::wstring_view want = rest.substr(0, restEnd);
    const std::wstring_view got = place.substr(0, placeEnd);
    if (want.empty() || want == L"." || want == L".." || !SameIgnoringCase(want, got)) return false;
    rest = restEnd == std::wstring_view::npos ? std::wstring_view() : rest.substr(restEnd + 1);
    place = placeEnd == std::wstring_view::npos ? std::wstring_view() : place.substr(placeEnd + 1);
  }
  return true;
}

}  // namespace tk::platform::win32
