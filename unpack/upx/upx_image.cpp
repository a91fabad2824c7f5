// Builds the memory image of a packed file and keeps its headers in step.
//
// The image is SizeOfImage zero bytes with the file's first page and every
// section's raw data copied to its RVA, as the loader would map it; the bytes
// after the raw data of the highest section (the overlay) are kept aside and
// written after the unpacked image. Every range taken from the file is tested
// against the buffer it comes from and the one it goes to.
#include "unpack/upx/upx_image.h"

#include <algorithm>
#include <cstring>

namespace tk::upx {
namespace {

// The PE header offsets inside one buffer (the input or the image).
struct HeaderOffsets {
  uint32_t ntHeaders = 0;
  uint32_t fileHeader = 0;
  uint32_t optionalHeader = 0;
  uint64_t sectionTable = 0;
  uint16_t numberOfSections = 0;
};

// Finds the NT headers through e_lfanew and tests that their 248 bytes lie in
// the buffer. `lfanew` is the value read from the input's DOS header.
std::optional<HeaderOffsets> LocateHeaders(ByteView buffer, uint32_t lfanew) {
  if (!buffer.Contains(lfanew, pe::kNtHeadersSize)) return std::nullopt;
  HeaderOffsets headers;
  headers.ntHeaders = lfanew;
  headers.fileHeader = lfanew + pe::kFileHeaderOffset;
  headers.optionalHeader = lfanew + pe::kOptionalHeaderOffset;
  headers.sectionTable =
      uint64_t{headers.optionalHeader} + *buffer.U16At(headers.fileHeader + pe::kSizeOfOptionalHeader);
  headers.numberOfSections = *buffer.U16At(headers.fileHeader + pe::kNumberOfSections);
  return headers;
}

uint64_t SectionHeaderOffset(uint64_t sectionTable, uint32_t index) {
  return sectionTable + uint64_t{pe::kSectionHeaderSize} * index;
}

}  // namespace

// Prints nothing itself: the entry reports a negative overlay.
Result<UpxContext, UpxError> BuildMemoryImage(ByteView input) {
  const CheckedRegion inputRegion{input.size()};
  UpxContext context;
  context.fileSize = static_cast<int64_t>(input.size());

  if (!InRegion(0, pe::kDosHeaderSize, inputRegion) || *input.U16At(0) != pe::kDosMagic) {
    return Fail(UpxError::kNotPe, "DOS header");
  }
  const uint32_t lfanew = *input.U32At(pe::kLfanewField);
  const auto headers = LocateHeaders(input, lfanew);
  if (!headers || *input.U32At(headers->ntHeaders) != pe::kPeSignature) {
    return Fail(UpxError::kNotPe, "NT headers", lfanew);
  }
  // The whole section table, and at least its first header even when the
  // file declares no section.
  const uint32_t tableCount = std::max<uint32_t>(headers->numberOfSections, 1);
  if (!InRegion(headers->sectionTable, uint64_t{pe::kSectionHeaderSize} * tableCount, inputRegion)) {
    return Fail(UpxError::kNotPe, "section table", headers->sectionTable);
  }

  // The highest section: the greatest VirtualAddress, the earlier header on a tie.
  SectionHeader highest = *ReadSectionHeader(input, headers->sectionTable);
  for (uint32_t i = 1; i < headers->numberOfSections; ++i) {
    const SectionHeader section = *ReadSectionHeader(input, SectionHeaderOffset(headers->sectionTable, i));
    if (section.virtualAddress > highest.virtualAddress) highest = section;
  }
  const int64_t overlaySize = context.fileSize - int64_t{highest.pointerToRawData} - int64_t{highest.sizeOfRawData};
  if (overlaySize < 0) return Fail(UpxError::kNegativeOverlay, "highest section", highest.pointerToRawData);

  const uint32_t optionalHeader = headers->optionalHeader;
  context.imageSize = *input.U32At(optionalHeader + pe::kSizeOfImage);
  // Sections are appended after the image exactly where its bytes end in the
  // written file, so their headers name the offsets their bytes are at.
  context.imageEnd = context.imageSize;
  if (context.imageSize > kMaxImageSize) return Fail(UpxError::kImageTooLarge, "SizeOfImage", context.imageSize);
  auto image = ZeroedBuffer::Allocate(context.imageSize);
  if (!image) return Fail(UpxError::kOutOfMemory, "image", context.imageSize);
  context.image = std::move(*image);
  context.imageRegion = CheckedRegion{context.imageSize};
  std::span<uint8_t> imageBytes = context.Image();

  const uint64_t firstPage = std::min<uint64_t>(input.size(), pe::kPageSize);
  if (!InRegion(0, firstPage, inputRegion) || !InRegion(0, firstPage, context.imageRegion)) {
    return Fail(UpxError::kSectionOutside, "first page", firstPage);
  }
  std::memcpy(imageBytes.data(), input.data(), static_cast<size_t>(firstPage));

  for (uint32_t i = 0; i < headers->numberOfSections; ++i) {
    const SectionHeader section = *ReadSectionHeader(input, SectionHeaderOffset(headers->sectionTable, i));
    if (!InRegion(section.pointerToRawData, section.sizeOfRawData, inputRegion) ||
        !InRegion(section.virtualAddress, section.sizeOfRawData, context.imageRegion)) {
      return Fail(UpxError::kSectionOutside, "section raw data", i);
    }
    if (section.sizeOfRawData != 0) {
      std::memcpy(imageBytes.data() + section.virtualAddress, input.data() + section.pointerToRawData,
                  section.sizeOfRawData);
    }
  }

  if (overlaySize > 0) {
    const auto overlay = input.Sub(input.size() - static_cast<size_t>(overlaySize), static_cast<size_t>(overlaySize));
    if (!overlay) return Fail(UpxError::kSectionOutside, "overlay", static_cast<uint64_t>(overlaySize));
    context.overlay.assign(overlay->begin(), overlay->end());
  }

  // From here on the headers are read from the image, where a section's raw
  // data may have replaced the copy of the first page.
  const auto imageHeaders = LocateHeaders(context.ImageView(), lfanew);
  if (!imageHeaders) return Fail(UpxError::kHeadersOutside, "image NT headers", lfanew);
  context.ntHeaders = imageHeaders->ntHeaders;
  context.fileHeader = imageHeaders->fileHeader;
  context.optionalHeader = imageHeaders->optionalHeader;
  // A table beyond 4 GiB cannot lie in the image; keep it outside when narrowed.
  context.sectionTable = imageHeaders->sectionTable > UINT32_MAX ? UINT32_MAX
                                                                  : static_cast<ImageOffset>(imageHeaders->sectionTable);
  return context;
}

std::optional<SectionHeader> ReadSectionHeader(ByteView buffer, uint64_t offset) {
  if (offset > buffer.size() || !buffer.Contains(static_cast<size_t>(offset), pe::kSectionHeaderSize)) {
    return std::nullopt;
  }
  const size_t at = static_cast<size_t>(offset);
  SectionHeader header;
  header.virtualSize = *buffer.U32At(at + pe::kVirtualSize);
  header.virtualAddress = *buffer.U32At(at + pe::kVirtualAddress);
  header.sizeOfRawData = *buffer.U32At(at + pe::kSizeOfRawData);
  header.pointerToRawData = *buffer.U32At(at + pe::kPointerToRawData);
  return header;
}

uint32_t OptionalHeaderU32(const UpxContext& context, uint32_t field) {
  // Cannot fail: the NT headers were tested to lie in the image.
  return context.ImageView().U32At(context.optionalHeader + field).value_or(0);
}

void SetOptionalHeaderU32(UpxContext& context, uint32_t field, uint32_t value) {
  PutU32(context.Image(), context.optionalHeader + field, value);
}

uint16_t NumberOfSections(const UpxContext& context) {
  return context.ImageView().U16At(context.fileHeader + pe::kNumberOfSections).value_or(0);
}

void SetNumberOfSections(UpxContext& context, uint16_t count) {
  PutU16(context.Image(), context.fileHeader + pe::kNumberOfSections, count);
}

void SetDataDirectory(UpxContext& context, uint32_t index, uint32_t rva, uint32_t size) {
  SetOptionalHeaderU32(context, pe::kDataDirectories + 8 * index, rva);
  SetOptionalHeaderU32(context, pe::kDataDirectories + 8 * index + 4, size);
}

UpxStatus RewriteSectionTable(UpxContext& context) {
  const uint16_t count = NumberOfSections(context);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = SectionHeaderOffset(context.sectionTable, i);
    const auto section = ReadSectionHeader(context.ImageView(), at);
    if (!section) return Fail(UpxError::kHeadersOutside, "section table rewrite", i);
    PutU32(context.Image(), static_cast<size_t>(at) + pe::kPointerToRawData, section->virtualAddress);
    PutU32(context.Image(), static_cast<size_t>(at) + pe::kSizeOfRawData, section->virtualSize);
  }
  return Done{};
}

UpxStatus AppendSectionHeader(UpxContext& context, const char (&name)[8], uint32_t size, uint32_t characteristics) {
  const uint16_t count = NumberOfSections(context);
  const uint64_t at = SectionHeaderOffset(context.sectionTable, count);
  if (!context.InImage(at, pe::kSectionHeaderSize)) return Fail(UpxError::kNoRoomForHeader, "section header", at);
  if (uint64_t{context.imageEnd} + size > UINT32_MAX) {
    return Fail(UpxError::kSectionTooLarge, "appended section", size);
  }
  std::span<uint8_t> header = context.Image().subspan(static_cast<size_t>(at), pe::kSectionHeaderSize);
  std::fill(header.begin(), header.end(), uint8_t{0});
  std::memcpy(header.data(), name, sizeof name);
  PutU32(header, pe::kVirtualSize, size);
  PutU32(header, pe::kVirtualAddress, context.imageEnd);
  PutU32(header, pe::kSizeOfRawData, size);
  PutU32(header, pe::kPointerToRawData, context.imageEnd);
  PutU32(header, pe::kCharacteristics, characteristics);
  SetNumberOfSections(context, static_cast<uint16_t>(count + 1));
  SetOptionalHeaderU32(context, pe::kSizeOfImage, OptionalHeaderU32(context, pe::kSizeOfImage) + size);
  return Done{};
}

}  // namespace tk::upx
