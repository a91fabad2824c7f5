// Conversion of reported texts for the user interface.
#include "app/ui_text.h"

#include <windows.h>

#include <cstring>

#include "app/update_texts.h"
#include "scan/status_texts.h"

namespace tk::app {
namespace {

// Used only for the texts in kProgramTexts.
constexpr UINT kProgramCodePage = 936;

// UiText matches these by content, not by address, so any text with the same bytes is also
// converted from code page 936.
constexpr const char* kProgramTexts[] = {
    tk::texts::kStartScan,        tk::texts::kScanComplete,       tk::texts::kUserInterrupted,
    tk::texts::kMemoryScanDone,   tk::texts::kTerminated,         tk::texts::kTerminateFailed,
    tk::texts::kCleared,          tk::texts::kCleanFailed,        texts::kTerminate,              texts::kOk,
    texts::kCheckingForUpdate,    texts::kNoNewerVersion,         texts::kNewVersionDownloading,
    texts::kCannotDownloadProgram, texts::kDownloadedUpdating,    texts::kUpdateComplete,
    texts::kReplaceFailed,        texts::kCannotGetVersion,
};

// Two passes: the first call gives the number of UTF-16 units and the second fills them. The
// explicit length keeps the terminating zero out of the result. An empty text, or a text that
// fails to convert, gives an empty string.
std::wstring Convert(UINT codePage, const char* text) {
  const int length = static_cast<int>(std::strlen(text));
  if (length == 0) return {};
  int units = MultiByteToWideChar(codePage, 0, text, length, nullptr, 0);
  if (units <= 0) return {};
  std::wstring wide(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(codePage, 0, text, length, wide.data(), units);
  return wide;
}

}  // namespace

std::wstring UiText(const char* text) {
  if (text == nullptr) return {};
  // A linear search of the 18 program texts on each call. Any text that matches none of them, for
  // example a path, is read as UTF-8.
  for (const char* own : kProgramTexts) {
    if (std::strcmp(own, text) == 0) return Convert(kProgramCodePage, text);
  }
  return Convert(CP_UTF8, text);
}

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  // The same two passes as Convert, in the other direction; a failed conversion gives an empty
  // string.
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring WideFromUtf8(std::string_view utf8) {
  if (utf8.empty()) return {};
  // Mirrors Utf8: it sizes the result first, then fills it, and gives an empty string on empty
  // input or on failure.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

}  // namespace tk::app
