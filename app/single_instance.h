// One running copy at a time: two copies would share the work files of the
// temporary folder, and one copy's work file could decide the other's verdict.
#pragma once

#include <windows.h>

#include "platform/win32/unique_handle.h"

namespace tk::app {

// Whether a copy of the program runs in this session now.
bool AnotherInstanceRuns();

// Claims the one instance for this process: the held name, or an empty
// handle when another copy holds it. Closing the handle gives it up.
platform::win32::UniqueKernelHandle ClaimInstance();

// Marks `window` as the running copy's main window, for a later start to find.
void MarkMainWindow(HWND window);

// Brings the running copy's window forward. False when there is none to
// show: the running copy is hidden or has no window yet.
bool ShowRunningInstance();

}  // namespace tk::app
