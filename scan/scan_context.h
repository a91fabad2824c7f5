// What a scan needs of its owner: the shared flags and matchers
// (ScanContext) and the owner operations (ScanOwner).
#pragma once

#include <atomic>

#include "scan/not_examined.h"
#include "scan/report_code.h"

namespace tk {

class SignatureSet;
class SignatureMatcher;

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
  // The outcome code behind a state text; owners that tell a failed removal
  // apart (the window shows the same text for both) override this.
  virtual void SetTopRowOutcome(ReportCode /*code*/, const char* text) { SetTopRowState(text); }
  // A place the scan could not examine (already counted by the report
  // channel); owners that show such places override this.
  virtual void NoteNotExamined(const NotExamined& /*place*/) {}
  virtual void SetStartButtonText(const char* text) = 0;
  virtual void EnableUpdateCommand(bool on) = 0;
  virtual void ExitProgram() = 0;
};

}  // namespace tk
