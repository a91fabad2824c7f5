// The state one program's scans share from run to run: the platform
// services, the report channel with its detection list, and what later
// stages remember between files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "infect/known_samples.h"
#include "platform/services.h"
#include "scan/scan_report.h"

namespace tk {

struct ScanEngine {
  explicit ScanEngine(platform::Services platformServices) : services(platformServices) {}
  ScanEngine(const ScanEngine&) = delete;
  ScanEngine& operator=(const ScanEngine&) = delete;

  platform::Services services;
  ScanReporter reporter;
  // The remembered worm files' sizes and checksums, rebuilt before each walk.
  KnownSampleTable knownSamples;
  // Folders to walk instead of the fixed drives C: to Z: (a console scan of
  // chosen folders on a system with drives of its own); empty: the drives.
  std::vector<std::string> walkRoots;
  // One whole-file buffer that the identification reuses from file to file.
  std::vector<uint8_t> candidateBuffer;
};

}  // namespace tk
