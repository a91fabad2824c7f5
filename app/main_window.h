// The main window: the dialog that owns the scan, shows its progress and
// detections, and offers the update check, the web site and the about box.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/services.h"
#include "safety/safety_net.h"
#include "scan/scan_context.h"
#include "scan/scan_engine.h"

namespace tk::app {

struct MainWindowArgs {
  bool autoMode = false;             // hidden: never shown, scans by itself, ends after the scan
                                     // with the scan's exit code
  bool reportOnly = false;           // the net changes nothing; rows show "仅报告"
  safety::SafetyNet* net = nullptr;  // under the engine's services; lives until the process ends
  std::string quarantineFolder;      // where the net keeps its copies (UTF-8), for the log
  ScanEngine* engine = nullptr;      // lives until the process ends
  const ScanContext* signatures = nullptr;  // the four signature references to copy
  std::string homePath;              // the installed program, for the update check
  platform::Services services;       // files and downloads for the update check (not guarded)
  std::wstring rightsNotice;         // shown in the status line before the first scan; empty: all rights
  std::function<void()> releaseInstance;  // gives up the one-instance name before an update restarts
};

// Creates the window from dialog 102, invisible, and returns the window
// object (the scan's owner), which the caller keeps as long as the window:
// until the process ends, since every way out terminates it. Null when the
// window cannot be made.
std::unique_ptr<ScanOwner> CreateMainWindow(HINSTANCE instance, const MainWindowArgs& args, HWND* hwnd);

}  // namespace tk::app
