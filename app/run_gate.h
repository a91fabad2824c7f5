// When the window may start a scan: from a start until the scan's thread has
// ended, told on the window's thread, and never in between. The scan marks
// itself stopped (its status line, the Start button) a moment before its
// thread ends; a start in that moment would run beside the old thread, whose
// end would then close the new run's record. A start also takes the run lock
// that the console takes (platform/work_folder_lock.h), so a window scan and
// a console scan never share the work and state files; the lock is let go
// with the thread's end. Plain code, driven by the main window.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/work_folder_lock.h"

namespace tk::app {

class RunGate {
 public:
  // Takes the run lock; nothing, with the reason in `error`, when another
  // run holds it.
  using TakeLock = std::function<std::unique_ptr<platform::WorkFolderLock>(std::string* error)>;

  explicit RunGate(TakeLock takeLock) : takeLock_(std::move(takeLock)) {}

  enum class Start {
    kStarted,      // the lock is held: start the scan's thread
    kStillRunning, // a run has not reached its thread's end yet
    kRefused,      // another run holds the lock (`error` says which)
  };
  Start TryStart(std::string* error);

  // The scan's thread has ended (or could not be started): the lock goes and
  // a start may follow.
  void Ended();

  // From a start until its thread's end.
  bool running() const { return lock_ != nullptr; }

 private:
  TakeLock takeLock_;
  std::unique_ptr<platform::WorkFolderLock> lock_;
};

}  // namespace tk::app
