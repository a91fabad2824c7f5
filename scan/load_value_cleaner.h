// Deletes the start-up value through which the worm runs at every logon.
#pragma once

#include <string_view>

#include "scan/scan_context.h"
#include "scan/scan_engine.h"

namespace tk {

// Where the legacy start-up value lives: the current user's key below.
inline constexpr std::string_view kWindowsKeyPath = "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
inline constexpr std::string_view kLoadValueName = "load";
// The value is read into a buffer of this size; longer data are not read.
inline constexpr size_t kLoadValueCapacity = 512;

// True when the value's data, as a C string cut at byte 511 and lower-cased,
// name the loader with a digit one for one of its letters l.
bool NamesWormLoader(std::string_view data);

// Deletes the current user's "load" value when it names the worm's loader.
void CleanLoadValue(ScanEngine& engine, ScanOwner& owner);

}  // namespace tk
