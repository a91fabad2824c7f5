// The icon test: one known icon plus dense contents.
//
// The icon checksum comes first because it rules out almost every file after
// reading only its resources. Only then is the 128-byte block near the end
// scored, and only when that block looks structured is the whole file
// compressed.
#include "infect/icon_heuristic.h"

#include <zlib.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <random>
#include <vector>

#include "common/crc32.h"
#include "common/temp_names.h"
#include "infect/byte_source.h"
#include "infect/icon_group.h"

namespace tk {
namespace {

constexpr uint32_t kWormIconCrc = 0xC773EC7D;
// The scored block: 128 bytes starting 2048 bytes before the end.
constexpr uint64_t kTailDistance = 2048;
constexpr size_t kTailBlock = 128;
constexpr double kFlatScore = 7.0;
constexpr double kIncompressibleRatio = 0.8;
// Names drawn for the temporary icon file before giving up; each collision
// with an existing file costs one draw.
constexpr int kIconNameAttempts = 16;

// Random digits for one call, seeded on first use: most files have no icon
// and need no name.
class LazyRandom {
 public:
  uint32_t operator()() {
    if (!engine_) engine_.emplace(std::random_device{}());
    return static_cast<uint32_t>((*engine_)());
  }

 private:
  std::optional<std::minstd_rand> engine_;
};

}  // namespace

uint32_t FirstIconCrc(platform::FileSystem& fs, std::string_view path, RandomSource nextRandom) {
  IconGroup group;
  if (group.Load(fs, path) != 1) return 0;
  const IconImage* image = group.Image(0);
  if (image == nullptr) return 0;
  const std::string folder = fs.TempFolder();
  if (folder.empty()) return 0;

  const std::function<uint32_t()> draw = [&] { return nextRandom(); };
  for (int attempt = 0; attempt < kIconNameAttempts; ++attempt) {
    const std::string name = folder + SixRandomDigits(draw);
    // Created exclusively: a file that already has this name is never
    // overwritten, and so never deleted below.
    auto file = fs.Open(name, platform::OpenMode::kWriteNew);
    if (!file) {
      if (fs.Exists(name)) continue;
      return 0;
    }
    const bool written = image->WriteIco(*file) == 1;
    file.reset();
    std::optional<std::vector<uint8_t>> bytes;
    if (written) bytes = platform::ReadWholeFile(fs, name);
    fs.Remove(name);
    if (!bytes) return 0;
    return Crc32(bytes->data(), bytes->size());
  }
  return 0;
}

uint32_t FirstIconCrc(platform::FileSystem& fs, std::string_view path) {
  LazyRandom random;
  return FirstIconCrc(fs, path, random);
}

double ByteDeviationScore(ByteView bytes) {
  if (bytes.empty()) return 0.0;
  std::array<uint64_t, 256> histogram{};
  for (uint8_t b : bytes) ++histogram[b];
  const double mean = static_cast<double>(bytes.size()) * 0.00390625;
  long double sum = 0;
  for (uint64_t count : histogram) {
    const long double d = static_cast<long double>(count) - mean;
    sum += d * d * d;
  }
  return std::pow(static_cast<double>(sum), 0.3333333333333333) * 0.00390625 / mean * 100.0;
}

std::optional<double> CompressionRatio(ByteView bytes, size_t capacity) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<uLong>::max() ||
      capacity > std::numeric_limits<uLongf>::max()) {
    return std::nullopt;
  }
  std::vector<Bytef> out;
  try {
    out.resize(capacity);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  auto outLength = static_cast<uLongf>(capacity);
  if (compress(out.data(), &outLength, bytes.data(), static_cast<uLong>(bytes.size())) != Z_OK) return std::nullopt;
  return static_cast<double>(outLength) / static_cast<double>(bytes.size());
}

uint32_t FirstIconCrc(ByteSource& module) {
  IconGroup group;
  if (group.Load(module) != 1) return 0;
  const IconImage* image = group.Image(0);
  if (image == nullptr) return 0;
  const std::vector<uint8_t> ico = image->IcoBytes();
  if (ico.empty()) return 0;
  return Crc32(ico.data(), ico.size());
}

namespace {

// The second half of the test: a flat tail block, or contents that hardly
// shrink.
int HasDenseContents(ByteSource& source) {
  const uint64_t length = source.size();
  std::array<uint8_t, kTailBlock> tail{};
  if (length < kTailDistance || !source.ReadAt(length - kTailDistance, tail)) return 0;
  if (ByteDeviationScore(ByteView(tail)) < kFlatScore) return 1;

  auto whole = source.ReadVector(0, length);
  if (!whole || whole->empty() || whole->size() > SIZE_MAX / 2) return 0;
  // zlib failing to compress tells nothing about the contents: no match.
  auto ratio = CompressionRatio(ByteView(whole->data(), whole->size()), 2 * whole->size());
  return ratio && *ratio > kIncompressibleRatio ? 1 : 0;
}

}  // namespace

int MatchIconHeuristic(platform::FileSystem& fs, std::string_view path, RandomSource nextRandom) {
  if (FirstIconCrc(fs, path, nextRandom) != kWormIconCrc) return 0;
  auto source = FileSource::Open(fs, path);
  if (!source) return 0;
  return HasDenseContents(*source);
}

int MatchIconHeuristic(ByteSource& module) {
  if (FirstIconCrc(module) != kWormIconCrc) return 0;
  return HasDenseContents(module);
}

int MatchIconHeuristic(platform::FileSystem& fs, std::string_view path) {
  LazyRandom random;
  return MatchIconHeuristic(fs, path, random);
}

}  // namespace tk
