// The state one program's scans share from run to run: the platform
// services, the report channel with its detection list, and what later
// stages remember between files.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "infect/known_samples.h"
#include "platform/services.h"
#include "scan/sample_records.h"
#include "scan/scan_report.h"

namespace tk {

// Paths the walk leaves out, as a front end chooses them (the console's
// --exclude and --exclude-dir). Asked from the threads that list the tree,
// several at once and not only the scan's: it must change nothing.
class PathFilter {
 public:
  virtual ~PathFilter() = default;
  virtual bool Excludes(std::string_view path, bool isDirectory) = 0;
};

struct ScanEngine {
  explicit ScanEngine(platform::Services platformServices) : services(platformServices) {}
  ScanEngine(const ScanEngine&) = delete;
  ScanEngine& operator=(const ScanEngine&) = delete;

  platform::Services services;
  ScanReporter reporter;
  // The worm programs remembered from earlier runs (read with the list file)
  // and those the memory scan of this run found (written with it).
  std::vector<SampleRecord> rememberedSamples;
  std::vector<SampleRecord> foundSamples;
  // The remembered worm files' sizes and checksums, rebuilt before each walk.
  KnownSampleTable knownSamples;
  // Folders to walk instead of the fixed drives C: to Z: (a console scan of
  // chosen folders on a system with drives of its own); empty: the drives.
  std::vector<std::string> walkRoots;
  // One whole-file buffer that the identification reuses from file to file.
  std::vector<uint8_t> candidateBuffer;
  // Null: the walk visits everything.
  PathFilter* excluded = nullptr;
  // Web pages longer than this are not read; each is reported as not examined.
  uint64_t maxPageSize = UINT64_MAX;
  // The user registries the start-up cleanup reported as left alone or as a
  // failed removal in this run; cleared when a run starts.
  std::set<std::string> registriesReported;
};

}  // namespace tk
