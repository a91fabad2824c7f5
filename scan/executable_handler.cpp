// Executable handling and host restoration.
//
// Candidate images go one after another through the fixed work file
// "<temp>!!tntmp". The host is not restored through it: it is written to a
// new file beside the infected one, cut before its trailer there, given the
// infected file's owner and permissions, and renamed over the infected file
// in one step. The path so names the infected file or the restored host at
// every moment, and a host that cannot be put in place is never left where
// the next file's candidates would overwrite it.
//
// The host is everything the worm wrapped: from the image after the one
// found to be the worm to the end of the file, less the trailer. A program
// that itself holds several images (an installer with its payload) so comes
// back whole. The restored file is examined again, so a program infected
// twice loses both layers; each pass shortens the file and the passes are
// counted, so a file built to nest without end costs a bounded amount of work.
#include "scan/executable_handler.h"

#include <optional>
#include <string>

#include "common/crc32.h"
#include "common/temp_names.h"
#include "infect/byte_source.h"
#include "infect/images.h"
#include "infect/trailer.h"
#include "infect/worm_identification.h"
#include "platform/failure_cause.h"
#include "scan/detection_record.h"
#include "scan/executable_verdict.h"
#include "scan/restored_hosts.h"
#include "scan/sibling_journal.h"

namespace tk {
namespace {

constexpr int kSiblingAttempts = 16;
using Verdict = ExecutableVerdict;

Verdict Examine(IdentifyContext& identify, ScanContext& context, std::string_view path,
                const std::string& workFile) {
  return ExamineExecutable(identify, context.matcherA, context.matcherB, path, workFile);
}

// Creates a new, empty file beside `path` under a name nobody uses, so that
// nothing that already exists is overwritten, and notes it in the state
// folder, so that a run stopped before it is renamed or removed leaves a
// copy a later run knows for its own.
std::optional<std::string> ReserveSibling(platform::FileSystem& files, std::string_view path) {
  for (int attempt = 0; attempt < kSiblingAttempts; ++attempt) {
    std::string name = std::string(path) + ".tk~" + (attempt == 0 ? std::string() : std::to_string(attempt));
    auto made = files.Open(name, platform::OpenMode::kWriteNew);
    if (!made) continue;
    if (auto identity = made->Identity()) NoteSibling(files, name, *identity);
    return name;
  }
  return std::nullopt;
}

// A copy an interrupted restoration left: removed when the journal proves it
// the scan's own. False when `path` is no such copy.
bool RemoveRestorationLeftover(ScanEngine& engine, std::string_view path) {
  platform::FileSystem& files = *engine.services.files;
  if (!HasSiblingName(path)) return false;
  auto file = files.Open(path, platform::OpenMode::kRead);
  auto identity = file ? file->Identity() : std::nullopt;
  file.reset();
  if (!identity || !IsNotedSibling(files, path, *identity)) return false;
  const std::string shown(path);
  if (engine.reporter.ReportDetection({shown.c_str(), reasons::kRestorationLeftover, RemovalAction::kDelete}) == 0) {
    return true;
  }
  platform::ClearFailureCause();
  files.SetNormalAttributes(path, &*identity);
  if (files.Remove(path, &*identity)) {
    engine.reporter.ReportOutcome(ReportCode::kCleaned);
  } else {
    engine.reporter.ReportOutcome(ReportCode::kCleanFailed, platform::WithFailureCause("the file could not be deleted"));
  }
  return true;
}

// Puts the host in place of the infected file, without its trailer and with
// the infected file's owner and permissions. On failure the infected file is
// left as it was.
bool RestoreHost(platform::FileSystem& files, std::string_view path, const Verdict& verdict) {
  auto sibling = ReserveSibling(files, path);
  bool ok = sibling &&
            ExtractImage(files, path, verdict.hostOffset, verdict.hostEnd - verdict.hostOffset, *sibling) == 1;
  // A host left with its trailer would be taken for infected again, and its
  // own first image peeled off as the worm.
  if (ok) ok = CutTrailer(files, *sibling);
  // Taken before the attributes are cleared, so the host gets what the user set.
  if (ok) ok = files.CopyMetadata(path, *sibling, verdict.judged());
  files.SetNormalAttributes(path, verdict.judged());
  if (ok) ok = files.Replace(*sibling, path, verdict.judged());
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

bool DeleteFile(platform::FileSystem& files, std::string_view path, const Verdict& verdict) {
  files.SetNormalAttributes(path, verdict.judged());
  return files.Remove(path, verdict.judged());
}

enum class Disinfection { kRestored, kNotRestored, kTooManyLayers, kWormDeleted, kWormNotDeleted };

// Restores the host, layer after layer while the result is still infected,
// and deletes it when what is left is the worm itself.
Disinfection Disinfect(IdentifyContext& identify, ScanContext& context, std::string_view path,
                       const std::string& workFile, Verdict verdict) {
  platform::FileSystem& files = identify.files;
  for (int pass = 0; pass < kMaxRestorePasses && verdict.kind == Verdict::Kind::kInfected; ++pass) {
    if (!RestoreHost(files, path, verdict)) return Disinfection::kNotRestored;
    verdict = Examine(identify, context, path, workFile);
  }
  switch (verdict.kind) {
    case Verdict::Kind::kWorm:
      return DeleteFile(files, path, verdict) ? Disinfection::kWormDeleted : Disinfection::kWormNotDeleted;
    case Verdict::Kind::kInfected:
      return Disinfection::kTooManyLayers;
    case Verdict::Kind::kClean:
    case Verdict::Kind::kUnreadable:
      NoteRestoredHost(files, path);
      return Disinfection::kRestored;
  }
  return Disinfection::kNotRestored;
}

}  // namespace

void HandleExecutable(ScanEngine& engine, ScanOwner& owner, std::string_view path) {
  platform::FileSystem* files = engine.services.files;
  ScanContext& context = owner.Context();
  if (files == nullptr || !context.HasMatchers()) return;
  if (RemoveRestorationLeftover(engine, path)) return;
  IdentifyContext identify{*files, engine.knownSamples, engine.candidateBuffer};
  const std::string workFile = WorkFileName(files->TempFolder());
  const std::string shown(path);
  const Verdict verdict = Examine(identify, context, path, workFile);
  if (verdict.kind != Verdict::Kind::kUnreadable) engine.reporter.NoteFileRead();
  switch (verdict.kind) {
    case Verdict::Kind::kClean:
      return;
    case Verdict::Kind::kUnreadable:
      engine.reporter.ReportNotExamined(shown, "cannot be opened for reading");
      return;
    case Verdict::Kind::kWorm:
      if (engine.reporter.ReportDetection({shown.c_str(), verdict.reason, RemovalAction::kDelete}) == 0) return;
      platform::ClearFailureCause();
      if (DeleteFile(*files, path, verdict)) {
        engine.reporter.ReportOutcome(ReportCode::kCleaned);
      } else {
        engine.reporter.ReportOutcome(ReportCode::kCleanFailed, platform::WithFailureCause("the file could not be deleted"));
      }
      return;
    case Verdict::Kind::kInfected:
      break;
  }
  if (engine.reporter.ReportDetection({shown.c_str(), verdict.reason, RemovalAction::kRestore}) == 0) return;
  platform::ClearFailureCause();
  switch (Disinfect(identify, context, path, workFile, verdict)) {
    case Disinfection::kRestored:
      engine.reporter.ReportOutcome(ReportCode::kCleaned);
      return;
    case Disinfection::kNotRestored:
      engine.reporter.ReportOutcome(
          ReportCode::kCleanFailed,
          platform::WithFailureCause("the host could not be written beside the file and put in its place"));
      return;
    case Disinfection::kTooManyLayers:
      engine.reporter.ReportOutcome(ReportCode::kCleanFailed, "the file is still infected after every layer removed");
      return;
    case Disinfection::kWormDeleted:
      // What was behind the worm is the worm again: it goes as a whole.
      engine.reporter.ReportOutcome(ReportCode::kCleaned, {}, RemovalAction::kDelete);
      return;
    case Disinfection::kWormNotDeleted:
      engine.reporter.ReportOutcome(ReportCode::kCleanFailed,
                                    platform::WithFailureCause("the restored host is the worm and could not be deleted"),
                                    RemovalAction::kDelete);
      return;
  }
}

}  // namespace tk
