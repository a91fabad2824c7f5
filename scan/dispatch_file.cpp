// Per-file dispatch and the marker and autorun file cleanup.
#include "scan/dispatch_file.h"

#include <array>
#include <new>
#include <string>

#include "common/ascii_lower.h"
#include "platform/file_system.h"
#include "scan/executable_handler.h"
#include "scan/web_page_cleaner.h"

namespace tk {
namespace {

constexpr size_t kMarkerBytes = 6;
constexpr uint64_t kMaxAutorunBytes = 256;

// Every name the classification looks for contains a dot, so the path is
// scanned once, dot by dot, and each dot is tested against the names that can
// stand around it. A name counts only where it starts after the first
// character, except the executable extensions, which count anywhere.
struct DotName {
  std::string_view text;
  size_t dot;  // position of the dot inside text
  FileKind kind;
  bool anywhere;
};

constexpr DotName kDotNames[] = {
    {"\\_desktop.ini", 9, FileKind::kMarker, false},
    {"\\desktop_.ini", 9, FileKind::kMarker, false},
    {":\\autorun.inf", 9, FileKind::kAutorun, false},
    {".htm", 0, FileKind::kWebPage, false},  // also finds ".html"
    {".asp", 0, FileKind::kWebPage, false},  // also finds ".aspx"
    {".php", 0, FileKind::kWebPage, false},
    {".jsp", 0, FileKind::kWebPage, false},
    {".mspx", 0, FileKind::kWebPage, false},
    {".exe", 0, FileKind::kExecutable, true},
    {".scr", 0, FileKind::kExecutable, true},
};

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

// Reports the small file the worm left as a detection and deletes it.
void DeleteLeftFile(ScanEngine& engine, const std::string& path, std::string_view reason) {
  if (engine.reporter.ReportDetection({path.c_str(), reason, RemovalAction::kDelete}) == 0) return;
  platform::FileSystem& files = *engine.services.files;
  files.SetNormalAttributes(path);
  if (files.Remove(path)) {
    engine.reporter.ReportOutcome(ReportCode::kCleaned);
  } else {
    engine.reporter.ReportOutcome(ReportCode::kCleanFailed, "the file could not be deleted");
  }
}

void CleanMarkerFile(ScanEngine& engine, const std::string& path) {
  auto file = engine.services.files->Open(path, platform::OpenMode::kRead);
  if (!file) {
    engine.reporter.ReportNotExamined(path, "cannot be opened for reading");
    return;
  }
  std::string start = TextModeStart(*file, kMarkerBytes);
  file.reset();
  if (LooksLikeMarkerDate(start)) DeleteLeftFile(engine, path, reasons::kMarkerFile);
}

void CleanAutorunFile(ScanEngine& engine, const std::string& path) {
  auto file = engine.services.files->Open(path, platform::OpenMode::kRead);
  if (!file) {
    engine.reporter.ReportNotExamined(path, "cannot be opened for reading");
    return;
  }
  auto length = file->Length();
  if (!length || *length > kMaxAutorunBytes) return;
  std::array<uint8_t, kMaxAutorunBytes> bytes{};
  size_t n = file->Read(std::span<uint8_t>(bytes.data(), static_cast<size_t>(*length)));
  file.reset();
  // The text ends at its first zero byte, as a C string would.
  std::string text(reinterpret_cast<const char*>(bytes.data()), n);
  text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
  AsciiLowerInPlace(text);
  if (text.find("open") != std::string::npos) DeleteLeftFile(engine, path, reasons::kAutorunFile);
}

void HandleFile(ScanEngine& engine, ScanOwner& owner, const std::string& path) {
  // Tests run on the lowered copy; file operations use the path as found.
  thread_local std::string lowered;
  lowered.assign(path);
  LowerPathInPlace(lowered);
  switch (ClassifyPath(lowered)) {
    case FileKind::kMarker:
      CleanMarkerFile(engine, path);
      break;
    case FileKind::kAutorun:
      CleanAutorunFile(engine, path);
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

}  // namespace

FileKind ClassifyPath(std::string_view lowered) {
  // The groups are tested in this order whatever their positions in the path.
  FileKind best = FileKind::kOther;
  for (size_t dot = lowered.find('.'); dot != std::string_view::npos; dot = lowered.find('.', dot + 1)) {
    for (const DotName& name : kDotNames) {
      if (name.kind >= best || dot < name.dot) continue;
      size_t start = dot - name.dot;
      if (!name.anywhere && start == 0) continue;
      if (lowered.compare(start, name.text.size(), name.text) == 0) best = name.kind;
    }
    if (best == FileKind::kMarker) break;
  }
  return best;
}

bool LooksLikeMarkerDate(std::string_view bytes) {
  auto at = [&](size_t i) { return i < bytes.size() ? bytes[i] : '\0'; };
  return at(0) == '2' && at(1) == '0' && at(2) == '0' && (at(4) == '/' || at(4) == '-');
}

void DispatchFile(ScanEngine& engine, ScanOwner& owner, const std::string& path) {
  if (!owner.IsAlive() || !owner.Context().HasMatchers()) return;
  if (engine.reporter.ReportText(ReportCode::kExamining, path.c_str()) == 0) return;

  // An allocation that fails ends this file's work, never the scan.
  try {
    HandleFile(engine, owner, path);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace tk
