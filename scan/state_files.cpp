// The paths of the files a scan remembers between runs, and their rewrite.
#include "scan/state_files.h"

#include <random>

#include "common/temp_names.h"
#include "scan/restored_hosts.h"
#include "scan/sample_records.h"
#include "scan/sibling_journal.h"

namespace tk {

std::vector<std::string> ScanStateFiles(platform::FileSystem& files) {
  const std::string state = files.StateFolder();
  return {ListFileName(state), RestoredHostsFileName(state), SampleRecordsFileName(state), SiblingJournalName(state)};
}

bool RewriteStateFile(platform::FileSystem& files, const std::string& path, std::span<const uint8_t> bytes) {
  std::random_device device;
  std::mt19937 random(device());
  // A name already taken (a leftover, or another writer's at this moment) is
  // never opened; the next attempt takes another.
  constexpr int kAttempts = 4;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string sibling = path + "." + SixRandomDigits([&] { return static_cast<uint32_t>(random()); }) + ".tk~";
    if (files.Exists(sibling)) continue;
    return files.WriteAndReplace(sibling, path, bytes);
  }
  return false;
}

}  // namespace tk
