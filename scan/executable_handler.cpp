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

bool DeleteFile(platform::FileSystem& files, std::string_view path) {
  files.SetNormalAttributes(path);
  return files.Remove(path);
}

}  // namespace

void HandleExecutable(ScanEngine& engine, ScanOwner& owner, std::string_view path) {
  platform::FileSystem* files = engine.services.files;
  ScanContext& context = owner.Context();
  if (files == nullptr || !context.HasMatchers()) return;
  ImageList images;
  const int count = FindImages(*files, path, images);
  if (count <= 0) return;

  IdentifyContext identify{*files, engine.knownSamples, engine.candidateBuffer};
  const std::string shown(path);
  if (count == 1) {
    if (IsWormFile(identify, context.matcherA, context.matcherB, path) == 0) return;
    if (engine.reporter.ReportText(ReportCode::kDetected, shown.c_str()) == 0) return;
    engine.reporter.Report(DeleteFile(*files, path) ? ReportCode::kCleaned : ReportCode::kCleanFailed);
    return;
  }

  const std::string workFile = WorkFileName(files->TempFolder());
  bool found = false;
  for (size_t i = 0; i + 1 < images.count() && !found; ++i) {
    if (!InCandidateWindow(images.sizes[i])) continue;
    if (ExtractImage(*files, path, images.offsets[i], images.sizes[i], workFile) != 1) continue;
    found = IsWormFile(identify, context.matcherA, context.matcherB, workFile) == 1;
    files->Remove(workFile);
  }
  if (!found) found = HasTrailerMarker(*files, path) == 1;
  if (!found) return;
  if (engine.reporter.ReportText(ReportCode::kDetected, shown.c_str()) == 0) return;

  bool success = RestoreHost(*files, path, images);
  if (success) {
    if (IsWormFile(identify, context.matcherA, context.matcherB, path) == 1) {
      success = DeleteFile(*files, path);
    } else {
      NoteRestoredHost(*files, path);
    }
  }
  engine.reporter.Report(success ? ReportCode::kCleaned : ReportCode::kCleanFailed);
}

}  // namespace tk
