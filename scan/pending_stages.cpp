// PLACEHOLDERS for stages built with the worm-identification work; each does
// nothing and is not counted as built.
#include "scan/pending_stages.h"

namespace tk {

void ScanProcessMemory(ScanEngine&, ScanOwner&) {}
void HandleExecutable(ScanEngine&, ScanOwner&, std::string_view) {}

}  // namespace tk
