// Recognising remembered worm files by size and checksum.
#include "infect/known_samples.h"

#include <optional>

#include "common/crc32.h"

namespace tk {

int MatchKnownSample(ByteSource& source, const KnownSampleTable& table) {
  const uint64_t length = source.size();
  std::optional<uint32_t> checksum;  // computed at the first entry of equal size
  for (size_t i = 0; i < table.count(); ++i) {
    if (table.sizes[i] != length) continue;
    if (!checksum) {
      if (const std::optional<ByteView> held = source.InMemory()) {
        checksum = Crc32(held->data(), held->size());
      } else {
        auto bytes = source.ReadVector(0, length);
        if (!bytes) continue;  // tried again at the next entry of this size
        checksum = Crc32(bytes->data(), bytes->size());
      }
    }
    if (*checksum == table.checksums[i]) return 1;
  }
  return 0;
}

int MatchKnownSample(platform::FileSystem& fs, std::string_view path, const KnownSampleTable& table) {
  if (table.count() == 0) return 0;
  auto source = FileSource::Open(fs, path);
  if (!source) return 0;
  return MatchKnownSample(*source, table);
}

}  // namespace tk
