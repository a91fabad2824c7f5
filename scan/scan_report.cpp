// ScanReport: effects of the report codes on the owner.
#include "scan/scan_report.h"

#include "scan/status_texts.h"

namespace tk {
namespace {

// A zero value gives null, which SetStatusText takes as clearing the status line. Any other value
// is the address of a const char* variable, as ReportText passes it, so it is dereferenced once to
// reach the text.
const char* TextAt(intptr_t value) {
  if (value == 0) return nullptr;
  return *reinterpret_cast<const char* const*>(value);
}

// The window's state text for an outcome code.
const char* StateTextOf(ReportCode code) {
  // Only these four codes have a state text; every other code gives null, and IsOutcome relies on
  // that null.
  switch (code) {
    case ReportCode::kTerminated: return texts::kTerminated;
    case ReportCode::kTerminateFailed: return texts::kTerminateFailed;
    case ReportCode::kCleaned: return texts::kCleared;
    case ReportCode::kCleanFailed: return texts::kCleanFailed;  // never shown as cleared: the file is as it was
    default: return nullptr;
  }
}

// Because this is derived from StateTextOf, a new outcome code needs only a new case there.
bool IsOutcome(ReportCode code) { return StateTextOf(code) != nullptr; }

}  // namespace

// The verb form of the action; kNone, or a value outside the enum, gives an empty string.
const char* RemovalActionName(RemovalAction action) {
  switch (action) {
    case RemovalAction::kNone: return "";
    case RemovalAction::kDelete: return "delete";
    case RemovalAction::kRestore: return "restore";
    case RemovalAction::kBlank: return "blank";
    case RemovalAction::kRemove: return "remove";
    case RemovalAction::kEnd: return "end";
  }
  return "";
}

// The past form, for a change already made; kNone, or a value outside the enum, again gives an
// empty string.
const char* RemovalActionDoneName(RemovalAction action) {
  switch (action) {
    case RemovalAction::kNone: return "";
    case RemovalAction::kDelete: return "deleted";
    case RemovalAction::kRestore: return "restored";
    case RemovalAction::kBlank: return "blanked";
    case RemovalAction::kRemove: return "removed";
    case RemovalAction::kEnd: return "ended";
  }
  return "";
}

// A detection without text is dropped whole: it is not listed, it leaves lastAction_ as it was,
// and the owner is not told. lastAction_ is kept so that a later outcome can name the action.
void ScanReporter::DeliverDetection(ScanOwner& owner, const Detection& detection) {
  if (detection.text == nullptr) return;
  detections_.emplace_back(detection.text);
  lastAction_ = detection.action;
  owner.AddDetection(detection);
}

// When done is kNone, the outcome carries the most recent detection's action. The reason is passed
// only for failure codes, so a success never carries one.
void ScanReporter::DeliverOutcome(ScanOwner& owner, ReportCode code, std::string_view why, RemovalAction done) {
  owner.SetTopRowOutcome(Outcome{code, StateTextOf(code), done != RemovalAction::kNone ? done : lastAction_,
                                 IsFailure(code) ? why : std::string_view()});
}

// Without a live target nothing happens and the answer is 0.
int ScanReporter::Report(int32_t code, intptr_t value) {
  ScanOwner* owner = target();
  if (owner == nullptr || !owner->IsAlive()) return 0;

  const auto reportCode = static_cast<ReportCode>(code);
  switch (reportCode) {
    case ReportCode::kExamining: {
      const char* text = TextAt(value);
      // Only a code 5 with text counts as examined, so a call that clears the status line adds
      // nothing.
      if (text != nullptr) examined_.fetch_add(1, std::memory_order_relaxed);
      owner->SetStatusText(text);
      break;
    }
    case ReportCode::kDetected:
      // Through the raw code, a detection has no reason and its action is kNone, so a following
      // outcome names kNone unless done is given.
      DeliverDetection(*owner, Detection{TextAt(value), {}, RemovalAction::kNone});
      break;
    case ReportCode::kMemoryScanDone:
      owner->SetStatusText(texts::kMemoryScanDone);
      break;
    default:
      // Outcomes reported through the raw code carry no reason.
      if (IsOutcome(reportCode)) DeliverOutcome(*owner, reportCode, {}, RemovalAction::kNone);
      break;  // progress codes 1 to 4 and unknown codes: no effect
  }
  // The stop flag is read after the effect, so a stop requested during the effect still answers 0.
  return owner->Context().stopRequested.load(std::memory_order_relaxed) ? 0 : 1;
}

int ScanReporter::ReportDetection(const Detection& detection) {
  ScanOwner* owner = target();
  if (owner == nullptr || !owner->IsAlive()) return 0;
  DeliverDetection(*owner, detection);
  return owner->Context().stopRequested.load(std::memory_order_relaxed) ? 0 : 1;
}

// A code that is not an outcome has no effect here but still gets the go-on answer.
int ScanReporter::ReportOutcome(ReportCode code, std::string_view why, RemovalAction done) {
  ScanOwner* owner = target();
  if (owner == nullptr || !owner->IsAlive()) return 0;
  if (IsOutcome(code)) DeliverOutcome(*owner, code, why, done);
  return owner->Context().stopRequested.load(std::memory_order_relaxed) ? 0 : 1;
}

int ScanReporter::ReportNotExamined(std::string_view path, std::string_view why) {
  return ReportNotExamined(UnexaminedPlace{path, why});
}

int ScanReporter::ReportNotExamined(const UnexaminedPlace& place) {
  ScanOwner* owner = target();
  if (owner == nullptr || !owner->IsAlive()) return 0;
  // Both counters rise before the owner is told; the reason indexes the array, so it must be below
  // kNotExaminedReasons.
  notExamined_.fetch_add(1, std::memory_order_relaxed);
  notExaminedByReason_[static_cast<size_t>(place.reason)].fetch_add(1, std::memory_order_relaxed);
  owner->NoteNotExamined(place);
  return owner->Context().stopRequested.load(std::memory_order_relaxed) ? 0 : 1;
}

// This sums only the reasons that are both process reasons and leave the run incomplete. The loads
// are relaxed, so a total taken while a scan runs may miss a count still being added.
uint64_t ScanReporter::processesNotRead() const {
  uint64_t count = 0;
  for (size_t i = 0; i < kNotExaminedReasons; ++i) {
    const auto reason = static_cast<NotExaminedReason>(i);
    if (IsProcessReason(reason) && LeavesRunIncomplete(reason)) {
      count += notExaminedByReason_[i].load(std::memory_order_relaxed);
    }
  }
  return count;
}

}  // namespace tk
