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
    case ReportCode::kCleanFailed:  // the window shows no separate failure text
      owner->SetTopRowOutcome(ReportCode::kCleanFailed, texts::kCleared);
      break;
    default:  // progress codes 1 to 4 and unknown codes: no effect
      break;
  }
  return owner->Context().stopRequested.load(std::memory_order_relaxed) ? 0 : 1;
}

void ScanReporter::ReportNotExamined(const NotExamined& place) {
  notExamined_[static_cast<size_t>(place.reason)].fetch_add(1, std::memory_order_relaxed);
  ScanOwner* owner = target();
  if (owner != nullptr && owner->IsAlive()) owner->NoteNotExamined(place);
}

uint64_t ScanReporter::processesNotRead() const {
  uint64_t count = 0;
  for (size_t i = 0; i < kNotExaminedReasons; ++i) {
    if (IsProcessReason(static_cast<NotExaminedReason>(i))) count += notExamined_[i].load(std::memory_order_relaxed);
  }
  return count;
}

}  // namespace tk
