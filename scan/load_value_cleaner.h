// Removes the worm's entry from the start-up value through which it runs at
// every logon.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scan/scan_context.h"
#include "scan/scan_engine.h"

namespace tk {

// Where the legacy start-up value lives: the current user's key below.
inline constexpr std::string_view kWindowsKeyPath = "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
inline constexpr std::string_view kLoadValueName = "load";
// The value is read into a buffer of this size; longer data are not read.
inline constexpr size_t kLoadValueCapacity = 512;

// True when the value's data, as a C string cut at byte 511 and lower-cased,
// name the worm's loader with a digit one for one of its letters l.
bool NamesWormLoader(std::string_view data);

// The value's list (programs separated by spaces or commas) without the
// entries that name the worm's loader; `removed` gets those entries. The
// separators around the kept entries stay as they were.
std::string WithoutWormEntries(std::string_view list, std::vector<std::string>* removed);

// In each user's registry (services.userRegistries, else the current user's
// key of services.registry), removes the worm's entries from "load" and
// deletes the value only when nothing else remains in it. A removal is a
// detection of LOCATION\KEY\load with the removed entries; a registry that
// must be left as it is (a dirty hive, a file not fully understood) is a
// place not examined. Each registry says so once per run.
void CleanLoadValue(ScanEngine& engine, ScanOwner& owner);

}  // namespace tk
