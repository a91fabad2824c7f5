// The checks of the LZMA-stub image load, stub copy and literal-code search,
// made on the file's bytes in place, each as the unpacking makes it and in
// its order.
#include "unpack/lzmastub/lzma_stub_probe.h"

#include <algorithm>
#include <array>

#include "unpack/lzmastub/lzma_decoder.h"
#include "unpack/lzmastub/lzma_stub_context.h"
#include "unpack/lzmastub/lzma_stub_image.h"
#include "unpack/lzmastub/lzma_stub_pe_layout.h"
#include "unpack/lzmastub/lzma_stub_recognition.h"
#include "unpack/placed_bytes.h"

namespace tk {
namespace {

using namespace lzma_stub_pe;

// The literal-context code is searched at stub offsets 0 to 127; its form is
// 12 bytes long.
constexpr size_t kLiteralCodeReach = 127 + 12;

struct ImageLayout {
  ByteView file;
  ByteView head;  // the header bytes the loader reads the section table from
  size_t sectionTable = 0;
  size_t sectionCount = 0;
  uint32_t imageSize = 0;

  // The image bytes from `at` as LoadLzmaStubImage lays them out: the file
  // flat from 0, then the raw data of each section that ends before the
  // image's end at its address, cut where the file ends.
  void ReadImage(uint64_t at, std::span<uint8_t> out) const {
    std::fill(out.begin(), out.end(), uint8_t{0});
    ApplyPlacement(file, {0, 0, std::min<uint64_t>(file.size(), imageSize)}, at, out);
    for (size_t s = 0; s < sectionCount; ++s) {
      const size_t header = sectionTable + kSectionHeaderSize * s;
      const uint32_t va = *head.U32At(header + kSectionVirtualAddress);
      const uint32_t rawSize = *head.U32At(header + kSectionSizeOfRawData);
      if (va >= imageSize || uint64_t{va} + rawSize >= imageSize) continue;
      ApplyPlacement(file, {va, *head.U32At(header + kSectionPointerToRawData), rawSize}, at, out);
    }
  }
};

}  // namespace

bool MayBeLzmaStub(ByteView file) {
  if (file.size() < kHeaderReadSize) return false;
  const ByteView h = *file.Sub(0, kHeaderReadSize);
  if (*h.U16At(0) != kMzSignature) return false;
  const auto lfanew = static_cast<int32_t>(*h.U32At(kLfanewField));
  if (lfanew < 0 || lfanew > kMaxLfanew) return false;
  const auto nt = static_cast<size_t>(lfanew);
  if (*h.U32At(nt) != kPeSignature) return false;
  ImageLayout layout{file, h};
  layout.imageSize = *h.U32At(nt + kSizeOfImageField);
  if (layout.imageSize > kMaxLzmaStubImageSize) return false;
  layout.sectionCount = *h.U16At(nt + kNumberOfSectionsField);
  layout.sectionTable = nt + kOptionalHeaderOffset + *h.U16At(nt + kSizeOfOptionalHeaderField);
  if (layout.sectionTable + kSectionHeaderSize * layout.sectionCount > kHeaderReadSize) return false;
  const std::optional<uint32_t> firstRaw = h.U32At(layout.sectionTable + kSectionPointerToRawData);
  if (!firstRaw || *firstRaw >= layout.imageSize) return false;

  // The copies of the headers and the stub: both followed by more image.
  const uint64_t n = layout.imageSize;
  if (nt >= n || uint64_t{nt} + kStubCopySize >= n) return false;
  std::array<uint8_t, 4> field{};
  layout.ReadImage(nt + kEntryPointField, field);
  const uint32_t entry = *ByteView(field).U32At(0);
  if (entry >= n || uint64_t{entry} + kStubCopySize >= n) return false;

  std::array<uint8_t, kLiteralCodeReach> code{};
  layout.ReadImage(entry, code);
  const std::optional<LiteralCodeMatch> literal = FindLiteralCode(ByteView(code));
  return literal && literal->lc <= kLzmaMaxLiteralBits;
}

}  // namespace tk
