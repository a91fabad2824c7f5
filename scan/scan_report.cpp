// ScanReport: effects of the report codes on the owner.
#include "scan/scan_report.h"

#include "scan/status_texts.h"

namespace tk {
namespace {

const char* TextAt(intptr_t value) {
  if (value == 0) return nullptr;
  return *reinterpret_cast<const char* const*>(value);
}

}  // namespace

int ScanReporter::Report(int32_t code, intptr_t value) {
  ScanOwner* owner = target();
  if (owner == nullptr || !owner->IsAlive()) return 0;

  switch (static_cast<ReportCode>(code)) {
    case ReportCode::kExamining: {
      const char* text = TextAt(value);
      if (text != nullptr) examined_.fetch_add(1, std::memory_order_relaxed);
      owner->SetStatusText(text);
      break;
    }
    case ReportCode::kDetected:
      if (const char* text = TextAt(value)) {
        detections_.emplace_back(text);
        owner->AddDetectionRow(text);
      }
      break;
    case ReportCode::kMemoryScanDone:
      owner->SetStatusText(texts::kMemoryScanDone);
      break;
    case ReportCode::kTerminated:
      owner->SetTopRowOutcome(ReportCode::kTerminated, texts::kTerminated);
      break;
    case ReportCode::kTerminateFailed:
      owner->SetTopRowOutcome(ReportCode::kTerminateFailed, texts::kTerminateFailed);
      break;
    case ReportCode::kCleaned:
      owner->SetTopRowOutcome(ReportCode::kCleaned, texts::kCleared);
      break;
    case ReportCode::kCleanFailed:  // never shown as cleared: the file is still as it was
      owner->SetTopRowOutcome(ReportCode::kCleanFailed, texts::kCleanFailed);
      break;
    default:  // progress codes 1 to 4 and unknown codes: no effect
      break;
  }
  return owner->Context().stopRequested.load(std::memory_order_relaxed) ? 0 : 1;
}

}  // namespace tk
