// The known-sample table stage.
#include "scan/known_sample_stage.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "scan/restored_hosts.h"

namespace tk {

void BuildKnownSampleTable(ScanEngine& engine) {
  engine.knownSamples.Clear();
  platform::FileSystem* files = engine.services.files;
  if (files == nullptr) return;
  const std::vector<SamplePair> restored = ReadRestoredHosts(*files);
  // The distinct pairs noted for each path, in the order they were noted.
  std::map<std::string_view, std::vector<SamplePair>> byPath;
  // Pairs remembered from earlier runs come before this run's found ones, so each path's pairs
  // keep that order; the map's keys view the records' own paths.
  for (const auto* records : {&engine.rememberedSamples, &engine.foundSamples}) {
    for (const SampleRecord& record : *records) {
      std::vector<SamplePair>& pairs = byPath[record.path];
      // A pair already noted for this path is not added twice.
      if (std::find(pairs.begin(), pairs.end(), record.sample) == pairs.end()) pairs.push_back(record.sample);
    }
  }
  // A path listed twice in the detection list adds its pairs twice.
  for (const std::string& entry : engine.reporter.detections()) {
    auto noted = byPath.find(entry);
    if (noted == byPath.end()) continue;
    for (const SamplePair& pair : noted->second) {
      // A pair this program restored as a clean host is left out.
      if (std::find(restored.begin(), restored.end(), pair) != restored.end()) continue;
      engine.knownSamples.Add(pair.size, pair.checksum);
    }
  }
}

}  // namespace tk
