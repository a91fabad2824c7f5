// The web-page cleaner.
//
// The page is searched in a lower-cased copy for each "<iframe " tag. An
// element that is empty or holds only white space ends at its closing tag's
// ">", any other at its opening tag's ">". When the element's text (from "<"
// up to, not including, that end) names a listed address, the output copy is
// overwritten with spaces from "<" to the end inclusive, so the page keeps its
// length apart from its removed zero bytes.
#include "scan/web_page_cleaner.h"

#include <algorithm>
#include <string>

#include "common/ascii_lower.h"
#include "platform/file_system.h"

namespace tk {
namespace {

constexpr std::string_view kOpenTag = "<iframe ";
constexpr std::string_view kCloseTag = "</iframe>";

bool IsFrameSpace(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

bool NamesListedAddress(std::string_view text) {
  return std::any_of(kInjectedFrameAddresses.begin(), kInjectedFrameAddresses.end(),
                     [&](std::string_view address) { return text.find(address) != std::string_view::npos; });
}

// Position of the element's last byte, for the "<iframe " tag's ">" at gt.
size_t ElementEnd(std::string_view match, size_t gt) {
  size_t close = match.find(kCloseTag, gt);
  if (close == std::string_view::npos) return gt;
  for (size_t i = gt + 1; i < close; ++i) {
    if (!IsFrameSpace(match[i])) return gt;
  }
  return close + kCloseTag.size() - 1;
}

// Writes the page beside itself and renames it into place, so a failed write
// never leaves the page cut short.
bool RewritePage(platform::FileSystem& files, std::string_view path, std::string_view text) {
  const std::string sibling = std::string(path) + ".tk~";
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  {
    auto file = files.Open(sibling, platform::OpenMode::kWriteNew);
    if (!file) return false;
    if (file->Write(bytes) != bytes.size()) {
      file.reset();
      files.Remove(sibling);
      return false;
    }
  }
  if (files.Replace(sibling, path)) return true;
  files.Remove(sibling);
  return false;
}

}  // namespace

bool BlankInjectedFrames(std::string& page) {
  page.erase(std::remove(page.begin(), page.end(), '\0'), page.end());
  const std::string match = AsciiLowerCopy(page);
  bool modified = false;
  for (size_t p = match.find(kOpenTag); p != std::string::npos; p = match.find(kOpenTag, p + 1)) {
    size_t gt = match.find('>', p);
    if (gt == std::string::npos) continue;
    size_t end = ElementEnd(match, gt);
    if (NamesListedAddress(std::string_view(match).substr(p, end - p))) {
      std::fill(page.begin() + static_cast<std::ptrdiff_t>(p), page.begin() + static_cast<std::ptrdiff_t>(end) + 1,
                ' ');
      modified = true;
    }
  }
  return modified;
}

void CleanWebPage(ScanEngine& engine, std::string_view path, std::string_view reportedPath) {
  platform::FileSystem& files = *engine.services.files;
  std::vector<uint8_t> bytes;
  const platform::ReadFailure failure = platform::ReadWholeFileChecked(files, path, bytes, engine.maxPageSize);
  if (failure == platform::ReadFailure::kTooLarge) {
    engine.reporter.ReportNotExamined(path, "skipped: larger than " + std::to_string(engine.maxPageSize) + " bytes");
    return;
  }
  if (failure != platform::ReadFailure::kNone) {
    engine.reporter.ReportNotExamined(path, platform::ReadFailureText(failure));
    return;
  }
  std::string page(bytes.begin(), bytes.end());
  if (!BlankInjectedFrames(page)) return;

  const std::string shown(reportedPath);
  if (engine.reporter.ReportDetection({shown.c_str(), reasons::kInjectedFrame, RemovalAction::kBlank}) == 0) return;
  files.SetNormalAttributes(path);
  if (RewritePage(files, path, page)) {
    engine.reporter.ReportOutcome(ReportCode::kCleaned);
  } else {
    engine.reporter.ReportOutcome(ReportCode::kCleanFailed,
                                  "the page could not be written beside itself and put in its place");
  }
}

}  // namespace tk
