// The checks of the memory image build and of the source location, made on
// the file's bytes in place. Each test below is the one the unpacking makes,
// in its order; a file with a negative overlay is left to the unpacker, which
// prints its notice for it.
#include "unpack/upx/upx_probe.h"

#include <algorithm>
#include <array>

#include "unpack/placed_bytes.h"
#include "unpack/upx/upx_image.h"
#include "unpack/upx/upx_stub.h"

namespace tk {
namespace {

using namespace upx;

struct FileLayout {
  ByteView file;
  uint32_t lfanew = 0;
  uint64_t sectionTable = 0;
  uint16_t sectionCount = 0;
  uint64_t firstPage = 0;
  uint32_t imageSize = 0;

  uint64_t HeaderOffset(uint32_t index) const { return sectionTable + uint64_t{pe::kSectionHeaderSize} * index; }

  // The image bytes from `at` as BuildMemoryImage lays them out: zero, the
  // file's first page at 0, then each section's raw data at its address.
  void ReadImage(uint64_t at, std::span<uint8_t> out) const {
    std::fill(out.begin(), out.end(), uint8_t{0});
    ApplyPlacement(file, {0, 0, firstPage}, at, out);
    for (uint32_t i = 0; i < sectionCount; ++i) {
      const SectionHeader section = *ReadSectionHeader(file, HeaderOffset(i));
      ApplyPlacement(file, {section.virtualAddress, section.pointerToRawData, section.sizeOfRawData}, at, out);
    }
  }
};

}  // namespace

bool MayBeUpx(ByteView file) {
  const CheckedRegion input{file.size()};
  if (!InRegion(0, pe::kDosHeaderSize, input) || *file.U16At(0) != pe::kDosMagic) return false;
  FileLayout layout{file};
  layout.lfanew = *file.U32At(pe::kLfanewField);
  if (!file.Contains(layout.lfanew, pe::kNtHeadersSize) || *file.U32At(layout.lfanew) != pe::kPeSignature) {
    return false;
  }
  const uint32_t fileHeader = layout.lfanew + pe::kFileHeaderOffset;
  const uint32_t optionalHeader = layout.lfanew + pe::kOptionalHeaderOffset;
  layout.sectionTable = uint64_t{optionalHeader} + *file.U16At(fileHeader + pe::kSizeOfOptionalHeader);
  layout.sectionCount = *file.U16At(fileHeader + pe::kNumberOfSections);
  const uint32_t tableCount = std::max<uint32_t>(layout.sectionCount, 1);
  if (!InRegion(layout.sectionTable, uint64_t{pe::kSectionHeaderSize} * tableCount, input)) return false;

  SectionHeader highest = *ReadSectionHeader(file, layout.HeaderOffset(0));
  for (uint32_t i = 1; i < layout.sectionCount; ++i) {
    const SectionHeader section = *ReadSectionHeader(file, layout.HeaderOffset(i));
    if (section.virtualAddress > highest.virtualAddress) highest = section;
  }
  const int64_t overlaySize =
      static_cast<int64_t>(file.size()) - int64_t{highest.pointerToRawData} - int64_t{highest.sizeOfRawData};
  if (overlaySize < 0) return true;

  layout.imageSize = *file.U32At(optionalHeader + pe::kSizeOfImage);
  if (layout.imageSize > kMaxImageSize) return false;
  const CheckedRegion image{layout.imageSize};
  layout.firstPage = std::min<uint64_t>(file.size(), pe::kPageSize);
  if (!InRegion(0, layout.firstPage, image)) return false;
  for (uint32_t i = 0; i < layout.sectionCount; ++i) {
    const SectionHeader section = *ReadSectionHeader(file, layout.HeaderOffset(i));
    if (!InRegion(section.pointerToRawData, section.sizeOfRawData, input) ||
        !InRegion(section.virtualAddress, section.sizeOfRawData, image)) {
      return false;
    }
  }
  // The headers are read again from the image, where a section may have
  // replaced them.
  if (!InRegion(layout.lfanew, pe::kNtHeadersSize, image)) return false;
  std::array<uint8_t, 4> entryField{};
  layout.ReadImage(uint64_t{optionalHeader} + pe::kAddressOfEntryPoint, entryField);
  const uint32_t entry = *ByteView(entryField).U32At(0);
  if (!InRegion(entry, 1, image)) return false;

  // The source window and room behind it for the longest pattern, cut at the
  // end of the image as the search is.
  std::array<uint8_t, kSourceWindowSize + BytePattern::kMaxLength> bytes{};
  const uint64_t readable = std::min<uint64_t>(bytes.size(), layout.imageSize - uint64_t{entry});
  const std::span<uint8_t> window(bytes.data(), static_cast<size_t>(readable));
  layout.ReadImage(entry, window);
  const ByteView view(window);
  const size_t starts = std::min<size_t>(kSourceWindowSize, view.size());
  if (FindPattern(kAbsoluteSource, view, 0, starts)) return true;
  return FindPattern(kCallNext, view, 0, starts) && FindPattern(kPoppedSource, view, 0, starts);
}

}  // namespace tk
