// Splitting a file into the executable images stored back to back in it.
//
// An infected file is a chain: the worm's image first, the host's last. Each
// PE image's size is where its furthest section's raw data ends; the next
// image is expected right there. Packers and the infection itself may shift
// the next start a little, so when "MZ" is not at the expected place a window
// around it is searched from its end backwards. An NE image, and anything not
// recognised, ends the chain: the last image then owns the rest of the file.
#include "infect/images.h"

#include <algorithm>
#include <array>

#include "infect/pe_header_block.h"

namespace tk {
namespace {

constexpr uint8_t kMz[2] = {'M', 'Z'};
constexpr uint8_t kNe[2] = {'N', 'E'};
constexpr uint8_t kPe[4] = {'P', 'E', 0, 0};

// The displaced-start search: a 768-byte window that begins 512 bytes before
// the expected start; "MZ" is tried at window positions 764 down to 0.
constexpr int64_t kSearchBack = 512;
constexpr size_t kSearchWindow = 768;
constexpr size_t kSearchLastPosition = 764;

// Copies go through one buffer of this size.
constexpr size_t kCopyChunk = 16384;

bool HasMzAt(ByteSource& source, int64_t offset) {
  std::array<uint8_t, 2> bytes{};
  source.ReadZeroFilled(offset, bytes);
  return ByteView(bytes).EqualsAt(0, kMz);
}

// The start of a displaced image near `expected`, the hit nearest the end of
// the window, or nothing.
std::optional<int64_t> SearchDisplacedStart(ByteSource& source, int64_t expected) {
  const int64_t windowStart = expected - kSearchBack;
  std::array<uint8_t, kSearchWindow> window{};
  source.ReadZeroFilled(windowStart, window);
  static_assert(kSearchLastPosition + 2 <= kSearchWindow, "every tried position holds two bytes");
  for (size_t pos = kSearchLastPosition + 1; pos-- > 0;) {
    if (window[pos] == kMz[0] && window[pos + 1] == kMz[1]) return windowStart + static_cast<int64_t>(pos);
  }
  return std::nullopt;
}

// The image size of a PE image: the furthest end of a section's raw data,
// added and compared as signed 32-bit values the way the stored sizes are;
// sections without raw data count as 0.
int32_t PeImageSize(const PeHeaderBlock& block) {
  int32_t size = 0;
  for (const SectionHeader& section : block.sections()) {
    if (section.rawSize == 0) continue;
    const auto end = static_cast<int32_t>(section.rawPointer + section.rawSize);
    size = std::max(size, end);
  }
  return size;
}

}  // namespace

int FindImages(ByteSource& source, ImageList& images) {
  images.Clear();
  const auto fileSize = static_cast<int64_t>(std::min<uint64_t>(source.size(), INT64_MAX));
  if (fileSize <= 0) return 0;

  int64_t offset = 0;
  for (;;) {
    if (!HasMzAt(source, offset)) {
      if (offset <= kSearchBack) break;
      auto start = SearchDisplacedStart(source, offset);
      if (!start) break;
      // The window reaches back into the previous image; a hit at or before
      // its start would record it again, so the chain ends there.
      if (!images.offsets.empty() && *start <= images.offsets.back()) break;
      offset = *start;
    }

    std::array<uint8_t, 4> lfanewBytes{};
    source.ReadZeroFilled(offset + static_cast<int64_t>(kLfanewField), lfanewBytes);
    const auto lfanew = static_cast<int32_t>(*ByteView(lfanewBytes).U32At(0));
    const int64_t header = offset + lfanew;

    std::array<uint8_t, 4> signature{};
    source.ReadZeroFilled(header, signature);
    if (ByteView(signature).EqualsAt(0, kNe)) {
      // An NE image ends the chain and owns the rest of the file.
      images.offsets.push_back(offset);
      images.sizes.push_back(fileSize - offset);
      return static_cast<int>(images.count());
    }
    if (!ByteView(signature).EqualsAt(0, kPe)) break;

    std::array<uint8_t, PeHeaderBlock::kSize> blockBytes{};
    if (source.ReadZeroFilled(header, blockBytes) < blockBytes.size()) break;
    auto block = PeHeaderBlock::Parse(ByteView(blockBytes));
    if (!block) break;
    const int32_t imageSize = PeImageSize(*block);
    if (block->sectionCount() == 0 || imageSize <= 0) break;

    images.offsets.push_back(offset);
    images.sizes.push_back(imageSize);
    offset += imageSize;
    if (offset >= fileSize) break;
  }

  if (images.count() > 0) images.sizes.back() = fileSize - images.offsets.back();
  return static_cast<int>(images.count());
}

int FindImages(platform::FileSystem& fs, std::string_view path, ImageList& images) {
  images.Clear();
  auto source = FileSource::Open(fs, path);
  if (!source) return 0;
  return FindImages(*source, images);
}

int ExtractImage(platform::FileSystem& fs, std::string_view source, int64_t offset, int64_t size,
                 std::string_view target) {
  auto in = fs.Open(source, platform::OpenMode::kRead);
  if (!in) return 0;
  auto out = fs.Open(target, platform::OpenMode::kWriteTruncate);
  if (!out) return 0;
  if (size <= 0) return 1;

  bool whole = offset >= 0 && in->Seek(static_cast<uint64_t>(offset));
  std::vector<uint8_t> chunk(kCopyChunk);
  for (int64_t remaining = size; whole && remaining > 0;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(remaining, kCopyChunk));
    const std::span<uint8_t> piece(chunk.data(), n);
    whole = in->Read(piece) == n && out->Write(piece) == n;
    remaining -= static_cast<int64_t>(n);
  }
  if (whole) return 1;
  // A short copy must not pass for the image: the caller would put it in
  // place of the file it came from.
  out.reset();
  fs.Remove(target);
  return 0;
}

}  // namespace tk
