// The process-memory scan.
#include "scan/process_memory_scan.h"

#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii_lower.h"
#include "platform/process_table.h"
#include "scan/sample_records.h"
#include "signatures/signature_matcher.h"

namespace tk {
namespace {

bool IsExeModule(std::string_view path) {
  constexpr std::string_view kExe = ".exe";
  return path.size() >= kExe.size() && AsciiLowerCopy(path.substr(path.size() - kExe.size())) == kExe;
}

// Sizes the buffer for one image; false when the memory cannot be had.
bool MakeRoom(std::vector<uint8_t>& buffer, uint64_t size) {
  if (size == 0 || size > kMaxModuleImageSize) return false;
  try {
    buffer.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// What a refused open means for the run: nothing for a process that ended.
std::optional<NotExaminedReason> ReasonOf(platform::OpenError error) {
  switch (error) {
    case platform::OpenError::kGone: return std::nullopt;
    case platform::OpenError::kOtherUser: return NotExaminedReason::kProcessOfOtherUser;
    case platform::OpenError::kRestricted: return NotExaminedReason::kProcessRestricted;
    case platform::OpenError::kDenied: return NotExaminedReason::kProcessDenied;
    case platform::OpenError::kProtected: return NotExaminedReason::kProcessProtected;
  }
  return NotExaminedReason::kProcessDenied;
}

// One stretch of the image that was read: [offset, offset + length) of the buffer.
struct ReadSpan {
  size_t offset = 0;
  size_t length = 0;
};

// Reads the module region by region, as the system reports them readable,
// into the buffer at each region's place. What cannot be read is left out;
// neighbouring regions that were both read form one span.
std::vector<ReadSpan> ReadImage(platform::Process& process, const platform::ModuleEntry& module,
                                std::vector<uint8_t>& image) {
  std::vector<ReadSpan> spans;
  for (const platform::MemoryRange& range : process.ReadableRanges(module.base, image.size())) {
    if (range.start < module.base || range.start - module.base > image.size() ||
        range.size > image.size() - (range.start - module.base) || range.size == 0) {
      continue;
    }
    const auto offset = static_cast<size_t>(range.start - module.base);
    const auto length = static_cast<size_t>(range.size);
    if (!process.ReadMemory(range.start, std::span<uint8_t>(image).subspan(offset, length))) continue;
    if (!spans.empty() && spans.back().offset + spans.back().length == offset) {
      spans.back().length += length;
    } else {
      spans.push_back({offset, length});
    }
  }
  return spans;
}

// Runs one matcher over each span on its own, so that no pattern is matched
// across a stretch that could not be read. The first span that matches or
// cancels decides.
int MatchSpans(SignatureMatcher* matcher, std::vector<uint8_t>& image, const std::vector<ReadSpan>& spans,
               const ScanReporter::MatchProgress& progress) {
  int result = 0;
  for (const ReadSpan& span : spans) {
    result = MatchSignatures(matcher, image.data() + span.offset, static_cast<uint32_t>(span.length), progress);
    if (result > 0 || result == kMatchCancelled) return result;
  }
  return result;
}

// Notes the program file the worm runs from as it is now, before its
// process ends: these bytes are the worm, whatever stands there later.
void NoteRunningSample(ScanEngine& engine, const std::string& path) {
  if (engine.services.files == nullptr) return;
  if (auto sample = SampleOf(*engine.services.files, path)) engine.foundSamples.push_back({path, *sample});
}

}  // namespace

int ScanProcessMemory(ScanEngine& engine, ScanOwner& owner) {
  ScanContext& context = owner.Context();
  platform::ProcessTable* table = engine.services.processes;
  if (!owner.IsAlive() || !context.HasMatchers() || table == nullptr) return 0;
  auto processes = table->Snapshot();
  if (!processes || processes->empty()) return 0;

  ScanReporter& reporter = engine.reporter;
  const ScanReporter::MatchProgress progress = reporter.AsMatchProgress();
  std::vector<uint8_t> image;
  bool stop = false;
  int count = 0;
  for (const platform::ProcessEntry& entry : *processes) {
    auto opened = table->Open(entry.id);
    if (!opened) {
      if (auto reason = ReasonOf(opened.error().code)) {
        reporter.ReportNotExamined(UnexaminedPlace{entry.name, {}, *reason, entry.id});
      }
      continue;
    }
    platform::Process* process = opened->get();
    auto modules = process->Modules();
    if (!modules) {
      const platform::ModuleListFailure failure = process->ModulesFailure();
      if (failure.kind == platform::ModuleListFailure::Kind::kOtherArchitecture) {
        reporter.ReportNotExamined(UnexaminedPlace{entry.name, {}, NotExaminedReason::kModulesOtherArchitecture,
                                                   entry.id});
      } else if (failure.kind == platform::ModuleListFailure::Kind::kNoLoaderList) {
        const std::string why = std::string(NotExaminedReasonText(NotExaminedReason::kModulesNoLoaderList)) +
                                (failure.cause.empty() ? "" : ": " + failure.cause);
        reporter.ReportNotExamined(UnexaminedPlace{entry.name, why, NotExaminedReason::kModulesNoLoaderList, entry.id});
      } else if (failure.kind == platform::ModuleListFailure::Kind::kFailed) {
        const std::string why = failure.cause.empty()
                                    ? std::string(NotExaminedReasonText(NotExaminedReason::kModulesNotListed))
                                    : std::string(NotExaminedReasonText(NotExaminedReason::kModulesNotListed)) +
                                          ": " + failure.cause;
        reporter.ReportNotExamined(UnexaminedPlace{entry.name, why, NotExaminedReason::kModulesNotListed, entry.id});
      }
      continue;
    }
    for (const platform::ModuleEntry& module : *modules) {
      if (IsExeModule(module.path)) {
        // A stop asked for here still lets this module be examined.
        if (reporter.ReportText(ReportCode::kExamining, module.path.c_str()) == 0) stop = true;
        const std::vector<ReadSpan> spans =
            MakeRoom(image, module.size) ? ReadImage(*process, module, image) : std::vector<ReadSpan>{};
        if (!spans.empty()) {
          int result = MatchSpans(context.matcherB, image, spans, progress);
          if (result <= 0) {
            for (const ReadSpan& span : spans) {
              for (size_t i = 0; i < span.length; ++i) image[span.offset + i] ^= 0x80;
            }
            result = MatchSpans(context.matcherA, image, spans, progress);
          }
          if (result == kMatchCancelled) {
            stop = true;
          } else if (result > 0) {
            const size_t remembered = reporter.detections().size();
            if (reporter.ReportDetection({module.path.c_str(), reasons::kMemorySignature, RemovalAction::kEnd}) == 0) {
              stop = true;
            }
            ++count;
            // A file deleted or replaced since it was loaded is shown by the
            // name it ran under, but not remembered: whatever holds that
            // name now is not the image that ran, and its bytes must not
            // become a known sample.
            if (module.fileGone) {
              reporter.detections().resize(remembered);
            } else {
              NoteRunningSample(engine, module.path);
            }
            // Terminated even when the detection's report asked to stop.
            const int goOn =
                process->Terminate()
                    ? reporter.ReportOutcome(ReportCode::kTerminated)
                    : reporter.ReportOutcome(ReportCode::kTerminateFailed, "the process could not be ended");
            if (goOn == 0) stop = true;
          }
        }
      }
      if (stop) break;
    }
    if (stop) break;
  }
  reporter.Report(ReportCode::kMemoryScanDone);
  return count;
}

}  // namespace tk
