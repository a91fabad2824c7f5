// Builds the known-sample table from the detection list before the walk.
#pragma once

#include "scan/scan_engine.h"

namespace tk {

// Empties engine.knownSamples and adds, for each entry of the detection list
// whose file can be read, its size and Crc32: of the first image when the
// file holds two or more, else of the whole file. Entries are kept in order
// and repeats are kept. Left out are files that cannot be read whole, samples
// longer than any candidate the identification judges (they could never be
// matched), and pairs this program restored as clean hosts.
void BuildKnownSampleTable(ScanEngine& engine);

}  // namespace tk
