// The process-memory scan.
#include "scan/process_memory_scan.h"

#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "common/ascii_lower.h"
#include "platform/process_table.h"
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
  }
  return NotExaminedReason::kProcessDenied;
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
        reporter.ReportNotExamined({*reason, entry.name.c_str(), entry.id});
      }
      continue;
    }
    platform::Process* process = opened->get();
    auto modules = process->Modules();
    if (!modules) continue;
    for (const platform::ModuleEntry& module : *modules) {
      if (IsExeModule(module.path)) {
        // A stop asked for here still lets this module be examined.
        if (reporter.ReportText(ReportCode::kExamining, module.path.c_str()) == 0) stop = true;
        if (MakeRoom(image, module.size) && process->ReadMemory(module.base, image)) {
          const auto length = static_cast<uint32_t>(image.size());
          int result = MatchSignatures(context.matcherB, image.data(), length, progress);
          if (result <= 0) {
            for (uint8_t& b : image) b ^= 0x80;
            result = MatchSignatures(context.matcherA, image.data(), length, progress);
          }
          if (result == kMatchCancelled) {
            stop = true;
          } else if (result > 0) {
            const size_t remembered = reporter.detections().size();
            if (reporter.ReportText(ReportCode::kDetected, module.path.c_str()) == 0) stop = true;
            // A file deleted or replaced since it was loaded is shown by the
            // name it ran under, but not remembered: whatever holds that
            // name now is not the image that ran, and its bytes must not
            // become a known sample.
            if (module.fileGone) reporter.detections().resize(remembered);
            ++count;
            // Terminated even when the detection's report asked to stop.
            const bool terminated = process->Terminate();
            if (reporter.Report(terminated ? ReportCode::kTerminated : ReportCode::kTerminateFailed) == 0) {
              stop = true;
            }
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
