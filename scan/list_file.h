// The list file: the paths of the worm programs found running, remembered
// from run to run in the state folder, with the samples noted beside it.
#pragma once

#include "scan/scan_engine.h"

namespace tk {

// Beyond this length the list file is still read but never rewritten.
inline constexpr uint64_t kMaxListFileSize = 52428800;
// One read of a line takes at most this many characters; a longer line is
// read as several entries.
inline constexpr size_t kListLinePiece = 510;

// Appends the list file's lines, without leading and trailing white space, to
// the detection list, and reads the samples noted beside it into
// engine.rememberedSamples. A missing or unreadable file adds nothing.
void ReadListFile(ScanEngine& engine);

// Writes the detection list back to the list file, one entry a line. An empty
// list leaves the file as it is, and so does a file over kMaxListFileSize.
// The samples this run found (engine.foundSamples) are noted beside it.
void WriteListFile(ScanEngine& engine);

}  // namespace tk
