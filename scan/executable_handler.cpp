// Executable handling and host restoration.
//
// Candidate images go one after another through the fixed work file
// "<temp>!!tntmp". The host is not restored through it: it is written to a
// new file beside the infected one, cut before its trailer there and renamed
// over the infected file in one step. The path so names the infected file or
// the restored host at every moment, and a host that cannot be put in place
// is never left where the next file's candidates would overwrite it.
#include "scan/executable_handler.h"

#include <optional>
#include <string>

#include "common/crc32.h"
#include "common/temp_names.h"
#include "infect/byte_source.h"
#include "infect/images.h"
#include "infect/trailer.h"
#include "infect/worm_identification.h"
#include "scan/detection_record.h"
#include "scan/restored_hosts.h"

namespace tk {
namespace {

constexpr int kSiblingAttempts = 16;

bool InCandidateWindow(int64_t size) {
  return size >= static_cast<int64_t>(kMinCandidateSize) && size <= static_cast<int64_t>(kMaxCandidateSize);
}

// Creates a new, empty file beside `path` under a name nobody uses, so that
// nothing that already exists is overwritten.
std::optional<std::string> ReserveSibling(platform::FileSystem& files, std::string_view path) {
  for (int attempt = 0; attempt < kSiblingAttempts; ++attempt) {
    std::string name = std::string(path) + ".tk~" + (attempt == 0 ? std::string() : std::to_string(attempt));
    if (files.Open(name, platform::OpenMode::kWriteNew)) return name;
  }
  return std::nullopt;
}

// Puts the host image (the last one) in place of the infected file, without
// its trailer. On failure the infected file is left as it was.
bool RestoreHost(platform::FileSystem& files, std::string_view path, const ImageList& images) {
  auto sibling = ReserveSibling(files, path);
  bool ok = sibling && ExtractImage(files, path, images.offsets.back(), images.sizes.back(), *sibling) == 1;
  files.SetNormalAttributes(path);
  if (ok) {
    TrimTrailer(files, *sibling);
    ok = files.Replace(*sibling, path);
  }
  if (!ok && sibling) files.Remove(*sibling);
  return ok;
}

// Notes a restored host so that no later run takes it for a known sample.
// Only hosts the identification could ever judge are worth noting.
void NoteRestoredHost(platform::FileSystem& files, std::string_view path) {
  auto source = FileSource::Open(files, path);
  if (!source || source->size() < kMinCandidateSize || source->size() > kMaxCandidateSize) return;
  auto bytes = source->ReadVector(0, source->size());
  if (!bytes) return;
  RememberRestoredHost(files, SamplePair{static_cast<uint32_t>(bytes->size()), Crc32(bytes->data(), bytes->size())});
}

// The identification leaves its unpacked candidate in the work folder; a
// worm's copy is never left there, whatever becomes of the file.
WormEvidence Identify(IdentifyContext& identify, ScanContext& context, std::string_view path) {
  const WormEvidence evidence = IdentifyWorm(identify, context.matcherA, context.matcherB, path);
  if (evidence != WormEvidence::kNone) identify.files.Remove(UnpackedFileName(identify.files.TempFolder()));
  return evidence;
}

bool DeleteFile(platform::FileSystem& files, std::string_view path) {
  files.SetNormalAttributes(path);
  return files.Remove(path);
}

}  // namespace

void HandleExecutable(ScanEngine& engine, ScanOwner& owner, std::string_view path) {
  platform::FileSystem* files = engine.services.files;
  ScanContext& context = owner.Context();
  if (files == nullptr || !context.HasMatchers()) return;
  const std::string shown(path);
  ImageList images;
  int count = 0;
  {
    // Closed again before anything is changed: an open file cannot be
    // deleted or replaced everywhere.
    auto source = FileSource::Open(*files, path);
    if (!source) {
      engine.reporter.ReportNotExamined(shown, "cannot be opened for reading");
      return;
    }
    count = FindImages(*source, images);
  }
  if (count <= 0) return;

  IdentifyContext identify{*files, engine.knownSamples, engine.candidateBuffer};
  if (count == 1) {
    const WormEvidence evidence = Identify(identify, context, path);
    if (evidence == WormEvidence::kNone) return;
    if (engine.reporter.ReportDetection({shown.c_str(), WormEvidenceName(evidence), RemovalAction::kDelete}) == 0) {
      return;
    }
    if (DeleteFile(*files, path)) {
      engine.reporter.ReportOutcome(ReportCode::kCleaned);
    } else {
      engine.reporter.ReportOutcome(ReportCode::kCleanFailed, "the file could not be deleted");
    }
    return;
  }

  const std::string workFile = WorkFileName(files->TempFolder());
  WormEvidence evidence = WormEvidence::kNone;
  for (size_t i = 0; i + 1 < images.count() && evidence == WormEvidence::kNone; ++i) {
    if (!InCandidateWindow(images.sizes[i])) continue;
    if (ExtractImage(*files, path, images.offsets[i], images.sizes[i], workFile) != 1) continue;
    evidence = Identify(identify, context, workFile);
    files->Remove(workFile);
  }
  std::string_view reason = evidence != WormEvidence::kNone ? WormEvidenceName(evidence) : std::string_view();
  if (reason.empty() && HasTrailerMarker(*files, path) == 1) reason = reasons::kInfectionTrailer;
  if (reason.empty()) return;
  if (engine.reporter.ReportDetection({shown.c_str(), reason, RemovalAction::kRestore}) == 0) return;

  if (!RestoreHost(*files, path, images)) {
    engine.reporter.ReportOutcome(ReportCode::kCleanFailed,
                                  "the host could not be written beside the file and put in its place");
    return;
  }
  if (Identify(identify, context, path) != WormEvidence::kNone) {
    // What was behind the worm is the worm again: it goes as a whole.
    if (DeleteFile(*files, path)) {
      engine.reporter.ReportOutcome(ReportCode::kCleaned, {}, RemovalAction::kDelete);
    } else {
      engine.reporter.ReportOutcome(ReportCode::kCleanFailed, "the restored host is the worm and could not be deleted",
                                    RemovalAction::kDelete);
    }
    return;
  }
  NoteRestoredHost(*files, path);
  engine.reporter.ReportOutcome(ReportCode::kCleaned);
}

}  // namespace tk
