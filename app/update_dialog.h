// The update dialog (dialog 132) and the update thread it runs.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "platform/services.h"

namespace tk::app {

// The main window's update command: checksums the installed program at
// `homePath`, runs the update dialog modally and, when the dialog closes
// after a successful update, starts the new program and calls `exitProgram`.
// Nothing happens without a home path or when the program cannot be read.
void CheckForUpdate(HWND owner, const std::string& homePath, platform::Services services,
                    const std::function<void()>& exitProgram);

}  // namespace tk::app
