// Stages of the scan sequence that are not built yet.
//
// PLACEHOLDERS: the process-memory scan and the executable handling arrive
// with the worm-identification work. Until then each of these does nothing,
// so a scan reads and writes the list file, builds the known-sample table,
// cleans the registry, walks the drives, deletes marker and autorun files and
// cleans web pages.
#pragma once

#include <string_view>

#include "scan/scan_context.h"
#include "scan/scan_engine.h"

namespace tk {

void ScanProcessMemory(ScanEngine& engine, ScanOwner& owner);  // placeholder
void HandleExecutable(ScanEngine& engine, ScanOwner& owner, std::string_view path);  // placeholder

}  // namespace tk
