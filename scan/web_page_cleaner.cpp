// The web-page cleaner.
//
// The page is read once, in fixed-size pieces, through the injected-frame
// scanner, which hands out each frame's byte range. When there are any, the
// detection is reported, the ranges' bytes are read again and blanked in the
// page's own encoding, and the blanked ranges are written over the page in
// place as one set of patches, so nothing but the frames' bytes changes.
#include "scan/web_page_cleaner.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/failure_cause.h"
#include "platform/file_system.h"

namespace tk {
namespace {

// The piece of the page read at a time.
constexpr size_t kReadPiece = size_t{1} << 20;

// The frames of a page, or why they cannot be cleaned.
struct PageFrames {
  PageEncoding encoding = PageEncoding::kBytes;
  std::vector<InjectedFrame> frames;
  uint64_t blankedBytes = 0;
  bool overLimit = false;  // found, but more than the cleaner takes on
  bool readFailed = false;
};

PageFrames FindFrames(platform::File& file, uint64_t length) {
  PageFrames page;
  InjectedFrameScanner scanner;
  auto keep = [&](InjectedFrame frame) {
    if (page.overLimit) return;
    frame = FrameUnits(frame, page.encoding);
    frame.last = std::min(frame.last, length - 1);  // a UTF-16 page of odd length
    page.blankedBytes += frame.last - frame.first + 1;
    if (page.frames.size() == kMaxBlankedFrames || page.blankedBytes > kMaxBlankedBytes) {
      page.overLimit = true;
      return;
    }
    page.frames.push_back(frame);
  };
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(length, kReadPiece)));
  for (uint64_t done = 0; done < length;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length - done, piece.size()));
    auto bytes = std::span<uint8_t>(piece).first(want);
    if (file.Read(bytes) != want) {
      page.readFailed = true;
      return page;
    }
    if (done == 0) page.encoding = PageEncodingOf(bytes);
    scanner.Feed(bytes, keep);
    done += want;
  }
  scanner.Finish(keep);
  return page;
}

// The bytes of every frame as found and as blanked, back to back, and the
// patches over them: a patch is written only over the bytes found.
bool BuildPatches(platform::File& file, const PageFrames& page, std::vector<uint8_t>& found,
                  std::vector<uint8_t>& blanked, std::vector<platform::FilePatch>& patches) {
  found.resize(static_cast<size_t>(page.blankedBytes));
  blanked.resize(found.size());
  size_t at = 0;
  for (const InjectedFrame& frame : page.frames) {
    const size_t size = static_cast<size_t>(frame.last - frame.first + 1);
    auto original = std::span<uint8_t>(found).subspan(at, size);
    auto bytes = std::span<uint8_t>(blanked).subspan(at, size);
    if (!file.Seek(frame.first) || file.Read(original) != original.size()) return false;
    std::copy(original.begin(), original.end(), bytes.begin());
    BlankFrameBytes(bytes, page.encoding);
    patches.push_back(platform::FilePatch{frame.first, bytes, original});
    at += size;
  }
  return true;
}

}  // namespace

PageEncoding PageEncodingOf(std::span<const uint8_t> start) {
  if (start.size() >= 2 && start[0] == 0xFF && start[1] == 0xFE) {
    // FF FE 00 00 is the UTF-32 mark; its pages are blanked byte by byte,
    // which keeps their zero bytes as they are.
    if (start.size() >= 4 && start[2] == 0 && start[3] == 0) return PageEncoding::kBytes;
    return PageEncoding::kUtf16Le;
  }
  if (start.size() >= 2 && start[0] == 0xFE && start[1] == 0xFF) return PageEncoding::kUtf16Be;
  return PageEncoding::kBytes;
}

InjectedFrame FrameUnits(InjectedFrame frame, PageEncoding encoding) {
  if (encoding == PageEncoding::kBytes) return frame;
  return InjectedFrame{frame.first & ~uint64_t{1}, frame.last | 1};
}

void BlankFrameBytes(std::span<uint8_t> bytes, PageEncoding encoding) {
  switch (encoding) {
    case PageEncoding::kBytes:
      for (uint8_t& b : bytes) b = b == 0 ? 0 : ' ';
      return;
    case PageEncoding::kUtf16Le:
    case PageEncoding::kUtf16Be: {
      const size_t spaceAt = encoding == PageEncoding::kUtf16Le ? 0 : 1;
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (i % 2 == spaceAt) ? ' ' : 0;
      return;
    }
  }
}

bool BlankInjectedFrames(std::string& page) {
  auto bytes = std::span<uint8_t>(reinterpret_cast<uint8_t*>(page.data()), page.size());
  const PageEncoding encoding = PageEncodingOf(bytes);
  bool modified = false;
  auto blank = [&](InjectedFrame frame) {
    frame = FrameUnits(frame, encoding);
    frame.last = std::min<uint64_t>(frame.last, bytes.size() - 1);
    if (frame.first > frame.last) return;
    BlankFrameBytes(bytes.subspan(static_cast<size_t>(frame.first), static_cast<size_t>(frame.last - frame.first + 1)),
                    encoding);
    modified = true;
  };
  InjectedFrameScanner scanner;
  scanner.Feed(bytes, blank);
  scanner.Finish(blank);
  return modified;
}

void CleanWebPage(ScanEngine& engine, std::string_view path, std::string_view reportedPath) {
  platform::FileSystem& files = *engine.services.files;
  auto file = files.Open(path, platform::OpenMode::kRead);
  if (!file) {
    engine.reporter.ReportNotExamined(path, platform::ReadFailureText(platform::ReadFailure::kCannotOpen));
    return;
  }
  const auto length = file->Length();
  if (!length) {
    engine.reporter.ReportNotExamined(path, platform::ReadFailureText(platform::ReadFailure::kShortRead));
    return;
  }
  if (*length > engine.maxPageSize) {
    engine.reporter.ReportNotExamined(path, "skipped: larger than " + std::to_string(engine.maxPageSize) + " bytes");
    return;
  }
  PageFrames page = FindFrames(*file, *length);
  if (page.readFailed) {
    engine.reporter.ReportNotExamined(path, platform::ReadFailureText(platform::ReadFailure::kShortRead));
    return;
  }
  engine.reporter.NoteFileRead();
  if (page.frames.empty() && !page.overLimit) return;

  // The row shows the lower-cased path; owners that print paths print `path`.
  const std::string shown(reportedPath);
  if (engine.reporter.ReportDetection({shown.c_str(), reasons::kInjectedFrame, RemovalAction::kBlank, path}) == 0) {
    return;
  }
  if (page.overLimit) {
    // A page over the limits is left as it is and its row says so.
    engine.reporter.ReportOutcome(ReportCode::kCleanFailed,
                                  "more frames than the cleaner blanks at once; the page is left as it is");
    return;
  }
  std::vector<uint8_t> found;
  std::vector<uint8_t> blanked;
  std::vector<platform::FilePatch> patches;
  const bool ready = BuildPatches(*file, page, found, blanked, patches);
  // The change goes only to the page read: the same file, the same bytes.
  const auto judged = file->Identity();
  file.reset();
  if (!ready) {
    engine.reporter.ReportOutcome(ReportCode::kCleanFailed, "the frames could not be read again");
    return;
  }
  const platform::FileIdentity* identity = judged ? &*judged : nullptr;
  platform::ClearFailureCause();
  files.SetNormalAttributes(path, identity);
  if (files.PatchInPlace(path, patches, identity)) {
    engine.reporter.ReportOutcome(ReportCode::kCleaned);
  } else {
    engine.reporter.ReportOutcome(ReportCode::kCleanFailed,
                                  platform::WithFailureCause("the frames could not be written over the page"));
  }
}

}  // namespace tk
