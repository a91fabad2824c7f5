// Per-file dispatch and the marker and autorun file cleanup.
#include "scan/dispatch_file.h"

#include <array>
#include <new>
#include <optional>
#include <string>

#include "common/ascii_lower.h"
#include "platform/failure_cause.h"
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

constexpr bool DotsInPlace() {
  for (const DotName& name : kDotNames) {
    if (name.text.size() < name.dot + 2 || name.text[name.dot] != '.') return false;
  }
  return true;
}
static_assert(DotsInPlace(), "each name has its dot where it says and a character after it");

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

// Reports the small file the worm left as a detection and deletes it, when
// the file at the path is still the one read.
void DeleteLeftFile(ScanEngine& engine, const std::string& path, std::string_view reason,
                    const std::optional<platform::FileIdentity>& judged) {
  if (engine.reporter.ReportDetection({path.c_str(), reason, RemovalAction::kDelete}) == 0) return;
  platform::FileSystem& files = *engine.services.files;
  const platform::FileIdentity* identity = judged ? &*judged : nullptr;
  platform::ClearFailureCause();
  files.SetNormalAttributes(path, identity);
  if (files.Remove(path, identity)) {
    engine.reporter.ReportOutcome(ReportCode::kCleaned);
  } else {
    engine.reporter.ReportOutcome(ReportCode::kCleanFailed, platform::WithFailureCause("the file could not be deleted"));
  }
}

void CleanMarkerFile(ScanEngine& engine, const std::string& path) {
  auto file = engine.services.files->Open(path, platform::OpenMode::kRead);
  if (!file) {
    engine.reporter.ReportNotExamined(path, "cannot be opened for reading");
    return;
  }
  engine.reporter.NoteFileRead();
  std::string start = TextModeStart(*file, kMarkerBytes);
  const auto judged = file->Identity();
  file.reset();
  if (LooksLikeMarkerDate(start)) DeleteLeftFile(engine, path, reasons::kMarkerFile, judged);
}

void CleanAutorunFile(ScanEngine& engine, const std::string& path) {
  auto file = engine.services.files->Open(path, platform::OpenMode::kRead);
  if (!file) {
    engine.reporter.ReportNotExamined(path, "cannot be opened for reading");
    return;
  }
  engine.reporter.NoteFileRead();
  auto length = file->Length();
  if (!length || *length > kMaxAutorunBytes) return;
  std::array<uint8_t, kMaxAutorunBytes> bytes{};
  size_t n = file->Read(std::span<uint8_t>(bytes.data(), static_cast<size_t>(*length)));
  const auto judged = file->Identity();
  file.reset();
  // The text ends at its first zero byte, as a C string would.
  std::string text(reinterpret_cast<const char*>(bytes.data()), n);
  text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
  AsciiLowerInPlace(text);
  if (text.find("open") != std::string::npos) DeleteLeftFile(engine, path, reasons::kAutorunFile, judged);
}

void HandleFile(ScanEngine& engine, ScanOwner& owner, const std::string& path, FileKind kind) {
  switch (kind) {
    case FileKind::kMarker:
      CleanMarkerFile(engine, path);
      break;
    case FileKind::kAutorun:
      CleanAutorunFile(engine, path);
      break;
    case FileKind::kWebPage: {
      // A page found infected is reported under its lower-cased path.
      std::string lowered = path;
      LowerPathInPlace(lowered);
      CleanWebPage(engine, path, lowered);
      break;
    }
    case FileKind::kExecutable:
      HandleExecutable(engine, owner, path);
      break;
    case FileKind::kOther:
      break;
  }
}

// The names around the dots at `from` and after, on top of what `best`
// already holds; the groups are tested in this order whatever their
// positions in the path.
FileKind ClassifyDots(std::string_view lowered, size_t from, FileKind best) {
  for (size_t dot = lowered.find('.', from); dot != std::string_view::npos; dot = lowered.find('.', dot + 1)) {
    if (best == FileKind::kMarker) break;
    // Every name has a letter after its dot; most dots are followed by none
    // of them, which settles the dot without a comparison.
    const char after = dot + 1 < lowered.size() ? lowered[dot + 1] : '\0';
    for (const DotName& name : kDotNames) {
      if (name.text[name.dot + 1] != after || name.kind >= best || dot < name.dot) continue;
      size_t start = dot - name.dot;
      if (!name.anywhere && start == 0) continue;
      if (lowered.compare(start, name.text.size(), name.text) == 0) best = name.kind;
    }
  }
  return best;
}

}  // namespace

FileKind ClassifyPath(std::string_view lowered) { return ClassifyDots(lowered, 0, FileKind::kOther); }

FolderClassifier::FolderClassifier(std::string_view folderPath)
    : lowered_(AsciiLowerCopy(folderPath)),
      folderSize_(lowered_.size()),
      folderKind_(ClassifyPath(lowered_)) {}

FileKind FolderClassifier::Classify(std::string_view name) {
  // Letters are the only bytes lowering changes, and every name looked for
  // has an ASCII character in front of each of its letters, so plain ASCII
  // lowering classifies a code-page name as its own lowering would.
  lowered_.resize(folderSize_);
  lowered_.append(name);
  for (size_t i = folderSize_; i < lowered_.size(); ++i) lowered_[i] = AsciiLower(lowered_[i]);
  return ClassifyDots(lowered_, folderSize_, folderKind_);
}

bool LooksLikeMarkerDate(std::string_view bytes) {
  auto at = [&](size_t i) { return i < bytes.size() ? bytes[i] : '\0'; };
  return at(0) == '2' && at(1) == '0' && at(2) == '0' && (at(4) == '/' || at(4) == '-');
}

void DispatchFile(ScanEngine& engine, ScanOwner& owner, const std::string& path) {
  FileKind kind = FileKind::kOther;
  try {
    kind = ClassifyPath(AsciiLowerCopy(path));
  } catch (const std::bad_alloc&) {
    return;
  }
  DispatchFile(engine, owner, path, kind);
}

void DispatchFile(ScanEngine& engine, ScanOwner& owner, const std::string& path, FileKind kind) {
  if (!owner.IsAlive() || !owner.Context().HasMatchers()) return;
  if (engine.reporter.ReportText(ReportCode::kExamining, path.c_str()) == 0) return;

  // An allocation that fails ends this file's work, never the scan.
  try {
    HandleFile(engine, owner, path, kind);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace tk
