// The window's start gate.
#include "app/run_gate.h"

namespace tk::app {

RunGate::Start RunGate::TryStart(std::string* error) {
  if (running()) return Start::kStillRunning;
  // A gate built without a lock taker refuses every start; a taken lock stays held until Ended.
  lock_ = takeLock_ ? takeLock_(error) : nullptr;
  return lock_ ? Start::kStarted : Start::kRefused;
}

void RunGate::Ended() { lock_.reset(); }

}  // namespace tk::app
