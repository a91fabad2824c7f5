// The update dialog (dialog 132) and the update thread it runs.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/services.h"

namespace tk::app {

// Set while an update thread runs, which may outlive its dialog: one update
// at a time, since they would share the download names.
struct UpdateSlot {
  std::atomic<bool> busy{false};
};

// The main window's update command: checksums the installed program at
// `homePath`, runs the update dialog modally and, when the dialog closes
// after a successful update, calls `releaseInstance` (if any), starts the
// new program and calls `exitProgram`. Nothing happens without a home path
// or when the program cannot be read; a request while an update runs is
// refused with a message.
void CheckForUpdate(HWND owner, const std::string& homePath, platform::Services services,
                    const std::shared_ptr<UpdateSlot>& slot, const std::function<void()>& releaseInstance,
                    const std::function<void()>& exitProgram);

}  // namespace tk::app
