// The one channel through which a scan reports to its owner and learns
// whether to go on.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "scan/report_code.h"
#include "scan/scan_context.h"

namespace tk {

// The detection texts of the current run, preceded by the list file's lines.
using DetectionList = std::vector<std::string>;

class ScanReporter {
 public:
  // Makes `owner` the report target; ScanThread's first action in each run.
  void SetTarget(ScanOwner* owner) { target_.store(owner, std::memory_order_release); }
  ScanOwner* target() const { return target_.load(std::memory_order_acquire); }

  // ScanReport: performs the code's effect on the target and returns 1 to go
  // on, 0 when there is no target, it is gone, or a stop was requested.
  // For codes 5 and 6 `value` is the address of a `const char*` variable.
  int Report(int32_t code, intptr_t value);

  int Report(ReportCode code) { return Report(static_cast<int32_t>(code), 0); }
  // Codes 5 and 6 with a text, passed the documented way.
  int ReportText(ReportCode code, const char* text) {
    return Report(static_cast<int32_t>(code), reinterpret_cast<intptr_t>(&text));
  }
  // This channel as the matcher's progress callback.
  ProgressCallback AsCallback() { return callback_; }

  DetectionList& detections() { return detections_; }
  const DetectionList& detections() const { return detections_; }

  // Files and modules examined (code 5 with a text) since construction.
  uint64_t examinedCount() const { return examined_.load(std::memory_order_relaxed); }

 private:
  struct Callback {
    ScanReporter* self;
    int operator()(int32_t code, intptr_t value) const { return self->Report(code, value); }
  };

  std::atomic<ScanOwner*> target_{nullptr};
  DetectionList detections_;
  std::atomic<uint64_t> examined_{0};
  Callback callback_{this};
};

}  // namespace tk
