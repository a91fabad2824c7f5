// The known-sample table stage.
#include "scan/known_sample_stage.h"

#include <algorithm>

#include "common/crc32.h"
#include "infect/byte_source.h"
#include "infect/images.h"
#include "infect/worm_identification.h"
#include "scan/restored_hosts.h"

namespace tk {

void BuildKnownSampleTable(ScanEngine& engine) {
  engine.knownSamples.Clear();
  platform::FileSystem* files = engine.services.files;
  if (files == nullptr) return;
  const std::vector<SamplePair> restored = ReadRestoredHosts(*files);
  ImageList images;
  for (const std::string& entry : engine.reporter.detections()) {
    if (entry.empty()) continue;
    const int count = FindImages(*files, entry, images);
    auto source = FileSource::Open(*files, entry);
    if (!source) continue;
    uint64_t length = source->size();
    if (count > 1) length = static_cast<uint64_t>(std::max<int64_t>(images.sizes.front(), 0));
    if (length > kMaxCandidateSize) continue;
    // A sample cut short by a failed read would be hashed over bytes it does not hold.
    auto bytes = source->ReadVector(0, length);
    if (!bytes) continue;
    const SamplePair pair{static_cast<uint32_t>(length), Crc32(bytes->data(), bytes->size())};
    if (std::find(restored.begin(), restored.end(), pair) != restored.end()) continue;
    engine.knownSamples.Add(pair.size, pair.checksum);
  }
}

}  // namespace tk
