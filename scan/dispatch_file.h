// Per-file dispatch: shows the file, then deletes worm marker and autorun
// files, cleans web pages, or hands executables on, by the file's path.
#pragma once

#include <string>
#include <string_view>

#include "scan/scan_context.h"
#include "scan/scan_engine.h"

namespace tk {

// What the path of a file makes of it; the first group that matches decides.
enum class FileKind { kMarker, kAutorun, kWebPage, kExecutable, kOther };

// Classifies by plain substring tests on the ASCII-lower-cased path.
FileKind ClassifyPath(std::string_view loweredPath);

// A marker file's first bytes as a date whose year begins with 200
// ("2007-..." or "2007/..."): '2', '0', '0' at 0 to 2 and '/' or '-' at 4.
bool LooksLikeMarkerDate(std::string_view firstBytes);

void DispatchFile(ScanEngine& engine, ScanOwner& owner, const std::string& path);

}  // namespace tk
