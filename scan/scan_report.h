// The one channel through which a scan reports to its owner and learns
// whether to go on.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scan/detection_record.h"
#include "common/report_code.h"
#include "scan/scan_context.h"

namespace tk {

// The detection texts of the current run, preceded by the list file's lines.
using DetectionList = std::vector<std::string>;

class ScanReporter {
 public:
  // Makes `owner` the report target; ScanThread's first action in each run.
  void SetTarget(ScanOwner* owner) {
    context_.store(owner != nullptr ? &owner->Context() : nullptr, std::memory_order_release);
    target_.store(owner, std::memory_order_release);
  }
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
  // Code 6 with the detection's reason and the action the stage takes.
  int ReportDetection(const Detection& detection);
  // An outcome code (-1 to -4) for the most recent detection, with what
  // failed when it is a failure. `done` names what was done when it is not
  // the detection's own action.
  int ReportOutcome(ReportCode code, std::string_view why = {}, RemovalAction done = RemovalAction::kNone);
  // A place the stage could not examine; counted, and told to the owner.
  // Returns the go-on flag like Report.
  int ReportNotExamined(std::string_view path, std::string_view why);
  // The same with its reason; counted by reason too.
  int ReportNotExamined(const UnexaminedPlace& place);
  // This channel as the matcher's progress callback.
  ProgressCallback AsCallback() { return callback_; }

  // This channel as a direct progress callback (MatchSignatures takes any
  // callable): codes 1 to 4, which have no effect, cost two flag reads and
  // one test, inline in the matcher's byte pass. It takes the target's
  // context when made (without a target, one whose owner is gone);
  // ScanThread sets the target before its first match and never changes it
  // during one.
  class MatchProgress {
   public:
    int operator()(int32_t code, intptr_t value) const {
      if (code >= static_cast<int32_t>(ReportCode::kByteProgress) &&
          code <= static_cast<int32_t>(ReportCode::kMatchDone)) {
        return OwnerThereAndNoStop(*context_);
      }
      return reporter_->Report(code, value);
    }

   private:
    friend class ScanReporter;
    MatchProgress(ScanReporter* reporter, const ScanContext* context)
        : reporter_(reporter), context_(context != nullptr ? context : &kNoTargetContext) {}
    ScanReporter* reporter_;
    const ScanContext* context_;  // never null
  };
  MatchProgress AsMatchProgress() { return MatchProgress(this, context_.load(std::memory_order_acquire)); }

  DetectionList& detections() { return detections_; }
  const DetectionList& detections() const { return detections_; }

  // Files and modules examined (code 5 with a text) since construction:
  // every file the walk met, whether or not a byte of it was read.
  uint64_t examinedCount() const { return examined_.load(std::memory_order_relaxed); }
  // A file of which the stage handling it read bytes (a program, a page, a
  // marker or autorun file it could open); most files the walk meets are
  // passed over by their name alone.
  void NoteFileRead() { filesRead_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t filesReadCount() const { return filesRead_.load(std::memory_order_relaxed); }
  // Places that could not be examined since construction, for any reason
  // and for `reason`.
  uint64_t notExaminedCount() const { return notExamined_.load(std::memory_order_relaxed); }
  uint64_t notExaminedCount(NotExaminedReason reason) const {
    return notExaminedByReason_[static_cast<size_t>(reason)].load(std::memory_order_relaxed);
  }
  // Processes whose memory could not be read, for any reason but protection
  // (those are counted by notExaminedCount(kProcessProtected)).
  uint64_t processesNotRead() const;

 private:
  // What Report does for codes 1 to 4 once the target's context is known:
  // no target, the target gone, or a stop requested answer 0.
  void DeliverDetection(ScanOwner& owner, const Detection& detection);
  void DeliverOutcome(ScanOwner& owner, ReportCode code, std::string_view why, RemovalAction done);

  static int GoOn(const ScanContext* context) { return context == nullptr ? 0 : OwnerThereAndNoStop(*context); }
  // Both flags read and judged by one comparison (alive 1 and stop 0 is the
  // only pair where the first is greater), so that the byte pass, which asks
  // this once per byte, has one branch for it.
  static int OwnerThereAndNoStop(const ScanContext& context) {
    const int alive = context.ownerAlive.load(std::memory_order_relaxed) ? 1 : 0;
    const int stop = context.stopRequested.load(std::memory_order_relaxed) ? 1 : 0;
    return alive > stop ? 1 : 0;
  }
  // What MatchProgress answers from when there is no target.
  static const ScanContext kNoTargetContext;

  struct Callback {
    ScanReporter* self;
    int operator()(int32_t code, intptr_t value) const { return self->AsMatchProgress()(code, value); }
  };

  std::atomic<ScanOwner*> target_{nullptr};
  std::atomic<ScanContext*> context_{nullptr};  // the target's, taken once when it is set
  DetectionList detections_;
  std::atomic<uint64_t> examined_{0};
  std::atomic<uint64_t> filesRead_{0};
  std::atomic<uint64_t> notExamined_{0};
  std::array<std::atomic<uint64_t>, kNotExaminedReasons> notExaminedByReason_{};
  RemovalAction lastAction_ = RemovalAction::kNone;  // of the most recent detection
  Callback callback_{this};
};

}  // namespace tk
