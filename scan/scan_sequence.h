// One whole scan: the fixed sequence of stages with its two checkpoints and
// two endings.
#pragma once

#include <functional>

#include "scan/scan_context.h"
#include "scan/scan_engine.h"

namespace tk {

// Runs the sequence on the calling thread. A null or dead owner returns at once.
void RunScanSequence(ScanEngine& engine, ScanOwner* owner);

// ScanThread: runs the sequence on a new detached thread that nobody joins,
// then calls `ended` (if any) on that thread, so that an owner can wait for
// the run to reach its end. False when the thread cannot be created. The
// engine and the owner must outlive the thread (in the program they live
// until the process ends).
bool StartScanThread(ScanEngine& engine, ScanOwner& owner, std::function<void()> ended = {});

}  // namespace tk
