// The place of an open handle and the comparison with the place asked for.
#include "platform/win32/handle_place.h"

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
  constexpr DWORD kFlags = FILE_NAME_NORMALIZED | VOLUME_NAME_NONE;
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD length = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()), kFlags);
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    buffer.resize(length + 1);  // the length needed, with its terminating zero
  }
  return std::nullopt;
}

bool IsPlaceBelow(std::wstring_view place, std::wstring_view rootPlace, std::wstring_view rest) {
  place = TrimSeparators(place);
  rootPlace = TrimSeparators(rootPlace);
  rest = TrimSeparators(rest);
  if (!SameIgnoringCase(place.substr(0, rootPlace.size()), rootPlace)) return false;
  place.remove_prefix(rootPlace.size());
  place = TrimSeparators(place.substr(0, 1) == L"\\" || rootPlace.empty() ? place : std::wstring_view(L"?"));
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
