// What a scan needs of its owner: the shared flags and matchers
// (ScanContext) and the owner operations (ScanOwner).
#pragma once

#include <atomic>
#include <string_view>

#include "scan/detection_record.h"
#include "scan/not_examined.h"
#include "signatures/load_signatures.h"
#include "common/report_code.h"

namespace tk {

// One per owner; read and written by the owner's thread and by ScanThread.
struct ScanContext {
  // Hidden mode: the scan starts by itself, the checkpoints ignore
  // stopRequested, and a completed scan ends the process.
  std::atomic<bool> autoMode{false};
  // True from the start command until the sequence reaches an ending.
  std::atomic<bool> scanRunning{false};
  // Set by the stop and exit commands, cleared by the start command.
  std::atomic<bool> stopRequested{false};
  // True while the owner exists; the owner clears it when it goes (the main
  // window when it is destroyed). Kept here, next to stopRequested, so that
  // the report channel's per-byte answer is two flag reads.
  std::atomic<bool> ownerAlive{true};
  // Non-owning; owned by the program for the life of the process and used by
  // ScanThread alone while a scan runs.
  const SignatureSet* signatureSetA = nullptr;
  SignatureMatcher* matcherA = nullptr;  // the matcher keeps per-match state
  const SignatureSet* signatureSetB = nullptr;
  SignatureMatcher* matcherB = nullptr;

  bool HasMatchers() const { return matcherA != nullptr && matcherB != nullptr; }
  // Takes non-owning references to loaded sets and matchers; these must
  // outlive the context's use of them.
  void UseSignatures(const LoadedSignatures& loaded) {
    signatureSetA = loaded.signatureSetA.get();
    matcherA = loaded.matcherA.get();
    signatureSetB = loaded.signatureSetB.get();
    matcherB = loaded.matcherB.get();
  }
};

// The operations the scan sequence and the report channel call on their
// owner. Texts are ANSI strings; a null status text clears the status line.
class ScanOwner {
 public:
  virtual ~ScanOwner() = default;
  virtual ScanContext& Context() = 0;
  // Whether the owner still exists (its context's ownerAlive flag).
  bool IsAlive() { return Context().ownerAlive.load(std::memory_order_acquire); }
  virtual void SetStatusText(const char* text) = 0;
  // Inserts a row at the top of the detection list.
  virtual void AddDetectionRow(const char* text) = 0;
  // Sets the state column of the top row.
  virtual void SetTopRowState(const char* text) = 0;
  // A detection with its reason and action; owners that show only the row's
  // text keep the default.
  virtual void AddDetection(const Detection& detection) { AddDetectionRow(detection.text); }
  // The outcome behind a state text; owners that count failed changes or
  // say why they failed override this.
  virtual void SetTopRowOutcome(const Outcome& outcome) { SetTopRowState(outcome.stateText); }
  // A place the scan meant to examine and could not (a file it cannot read,
  // a folder it cannot list), with why. The window has no place for it.
  virtual void NotExamined(std::string_view /*path*/, std::string_view /*why*/) {}
  // The same with its reason and, for a process, its id; owners that tell
  // reasons apart (the console counts unread processes) override this.
  virtual void NoteNotExamined(const UnexaminedPlace& place) { NotExamined(place.path, place.Why()); }
  virtual void SetStartButtonText(const char* text) = 0;
  virtual void EnableUpdateCommand(bool on) = 0;
  virtual void ExitProgram() = 0;
};

}  // namespace tk
