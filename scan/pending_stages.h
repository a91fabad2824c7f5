// Stages of the scan sequence that are not built yet.
//
// PLACEHOLDERS: the list file, the process-memory scan, the registry cleanup
// and the executable handling arrive with the worm-identification work. Until
// then each of these does nothing, so a scan only walks the drives, deletes
// marker and autorun files and cleans web pages.
#pragma once

#include <string_view>

#include "scan/scan_context.h"
#include "scan/scan_engine.h"

namespace tk {

void ReadListFile(ScanEngine& engine);                       // placeholder
void ScanProcessMemory(ScanEngine& engine, ScanOwner& owner);  // placeholder
void WriteListFile(ScanEngine& engine);                      // placeholder
void BuildKnownSampleTable(ScanEngine& engine);              // placeholder
void CleanLoadValue(ScanEngine& engine, ScanOwner& owner);   // placeholder
void HandleExecutable(ScanEngine& engine, ScanOwner& owner, std::string_view path);  // placeholder

}  // namespace tk
