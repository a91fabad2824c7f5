// Per-file dispatch and the marker and autorun file cleanup.
#include "scan/dispatch_file.h"

#include <array>
#include <string>

#include "common/ascii_lower.h"
#include "platform/file_system.h"
#include "scan/pending_stages.h"
#include "scan/web_page_cleaner.h"

namespace tk {
namespace {

constexpr size_t kMarkerBytes = 6;
constexpr uint64_t kMaxAutorunBytes = 256;

// True when one of the needles occurs at a position after the first character.
template <size_t N>
bool ContainsAfterFirst(std::string_view text, const std::array<std::string_view, N>& needles) {
  for (std::string_view needle : needles) {
    if (FindBytes(text, needle, 1) != std::string_view::npos) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 2> kMarkerNames = {"\\_desktop.ini", "\\desktop_.ini"};
constexpr std::array<std::string_view, 1> kAutorunNames = {":\\autorun.inf"};
constexpr std::array<std::string_view, 7> kWebPageExtensions = {".htm", ".html", ".asp", ".aspx",
                                                                ".php", ".jsp",  ".mspx"};

// The first bytes of a file as a text-mode read gives them: CR LF pairs become
// LF and a Ctrl-Z ends the text.
std::string TextModeStart(platform::File& file, size_t count) {
  std::array<uint8_t, 2 * kMarkerBytes + 1> raw{};
  size_t n = file.Read(raw);
  std::string text;
  for (size_t i = 0; i < n && text.size() < count; ++i) {
    if (raw[i] == 0x1A) break;
    if (raw[i] == '\r' && i + 1 < n && raw[i + 1] == '\n') continue;
    text += static_cast<char>(raw[i]);
  }
  return text;
}

void DeleteFile(platform::FileSystem& files, std::string_view path) {
  files.SetNormalAttributes(path);
  files.Remove(path);
}

void CleanMarkerFile(platform::FileSystem& files, std::string_view path) {
  auto file = files.Open(path, platform::OpenMode::kRead);
  if (!file) return;
  std::string start = TextModeStart(*file, kMarkerBytes);
  file.reset();
  if (LooksLikeMarkerDate(start)) DeleteFile(files, path);
}

void CleanAutorunFile(platform::FileSystem& files, std::string_view path) {
  auto file = files.Open(path, platform::OpenMode::kRead);
  if (!file) return;
  auto length = file->Length();
  if (!length || *length > kMaxAutorunBytes) return;
  std::array<uint8_t, kMaxAutorunBytes> bytes{};
  size_t n = file->Read(std::span<uint8_t>(bytes.data(), static_cast<size_t>(*length)));
  file.reset();
  // The text ends at its first zero byte, as a C string would.
  std::string text(reinterpret_cast<const char*>(bytes.data()), n);
  text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
  AsciiLowerInPlace(text);
  if (text.find("open") != std::string::npos) DeleteFile(files, path);
}

}  // namespace

FileKind ClassifyPath(std::string_view lowered) {
  if (ContainsAfterFirst(lowered, kMarkerNames)) return FileKind::kMarker;
  if (ContainsAfterFirst(lowered, kAutorunNames)) return FileKind::kAutorun;
  if (ContainsAfterFirst(lowered, kWebPageExtensions)) return FileKind::kWebPage;
  if (lowered.find(".exe") != std::string_view::npos || lowered.find(".scr") != std::string_view::npos) {
    return FileKind::kExecutable;
  }
  return FileKind::kOther;
}

bool LooksLikeMarkerDate(std::string_view bytes) {
  auto at = [&](size_t i) { return i < bytes.size() ? bytes[i] : '\0'; };
  return at(0) == '2' && at(1) == '0' && at(2) == '0' && (at(4) == '/' || at(4) == '-');
}

void DispatchFile(ScanEngine& engine, ScanOwner& owner, const std::string& path) {
  if (!owner.IsAlive() || !owner.Context().HasMatchers()) return;
  if (engine.reporter.ReportText(ReportCode::kExamining, path.c_str()) == 0) return;

  // Tests run on the lowered copy; file operations use the path as found.
  const std::string lowered = AsciiLowerCopy(path);
  platform::FileSystem& files = *engine.services.files;
  switch (ClassifyPath(lowered)) {
    case FileKind::kMarker:
      CleanMarkerFile(files, path);
      break;
    case FileKind::kAutorun:
      CleanAutorunFile(files, path);
      break;
    case FileKind::kWebPage:
      CleanWebPage(engine, path, lowered);
      break;
    case FileKind::kExecutable:
      HandleExecutable(engine, owner, path);
      break;
    case FileKind::kOther:
      break;
  }
}

}  // namespace tk
