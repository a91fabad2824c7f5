// Builds the known-sample table from the detection list before the walk.
#pragma once

#include "scan/scan_engine.h"

namespace tk {

// Empties engine.knownSamples and adds, for each entry of the detection list,
// the size and Crc32 that the memory scan noted for that path when it found
// the worm running from it (engine.rememberedSamples and foundSamples). The
// file standing at the path now is not read: a program reinstalled there is
// not the worm. Entries are kept in order and repeats are kept; pairs this
// program restored as clean hosts are left out.
void BuildKnownSampleTable(ScanEngine& engine);

}  // namespace tk
