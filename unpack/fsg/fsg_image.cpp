// The FSG-family memory image: built from the packed file's sections, its
// headers rewritten after unpacking, joined with the overlay for output.
#include "unpack/fsg/fsg_image.h"

#include <algorithm>
#include <cstring>

#include "common/byte_view.h"
#include "unpack/fsg/fsg_pe.h"
#include "unpack/invalid_pe_notice.h"

namespace tk::fsg {
namespace {

// The unpacked file keeps one page of headers, matching the page-sized file alignment
// FixFsgHeaders sets.
constexpr uint32_t kUnpackedSizeOfHeaders = 0x1000;

ByteView View(const std::vector<uint8_t>& bytes) { return ByteView(bytes.data(), bytes.size()); }

}  // namespace

// Must run while ctx.buffer still holds the input file, before it is replaced by the image. The
// overlay is the file size minus the highest section's raw end: a 0x1400-byte file whose last raw
// data spans 0x400 + 0xE00 keeps 0x200 bytes.
FsgStatus SaveOverlay(FsgContext& ctx) {
  const auto highest = FindHighestSection(ctx);
  if (!highest) return highest.error();
  const ByteView input = View(ctx.buffer);
  const uint32_t rawPointer = *input.U32At(*highest + pe::kPointerToRawData);
  const uint32_t rawSize = *input.U32At(*highest + pe::kSizeOfRawData);
  // Computed wide: raw fields near 2^32 must not wrap around to an end
  // inside the file.
  const int64_t overlaySize = static_cast<int64_t>(input.size()) - rawPointer - rawSize;
  // The notice is printed before the failure is returned, so the caller only needs to stop.
  if (overlaySize < 0) {
    ReportInvalidPeFile();
    return FsgFail(FsgError::kNegativeOverlay, "highest section raw data", rawPointer);
  }
  // Cleared first, so a context from an earlier file does not keep its overlay when this file has
  // none.
  ctx.overlay.clear();
  if (overlaySize > 0) {
    const auto tail = input.Sub(input.size() - static_cast<size_t>(overlaySize), static_cast<size_t>(overlaySize));
    if (!tail) return FsgFail(FsgError::kBadLayout, "overlay");
    ctx.overlay.assign(tail->begin(), tail->end());
  }
  return FsgOk();
}

// The image size is the highest section's VirtualAddress + VirtualSize rounded up to
// SectionAlignment. For example, 0x5100 with alignment 0x1000 gives 0x6000. The rounding is done
// in 64 bits before the kMaxImageSize test.
FsgResult<std::vector<uint8_t>> BuildFsgImage(const FsgContext& ctx) {
  const ByteView input = View(ctx.buffer);
  const auto highest = FindHighestSection(ctx);
  if (!highest) return highest.error();
  const uint64_t sectionAlignment = OptionalHeaderU32(ctx, pe::kSectionAlignment);
  if (sectionAlignment == 0) return FsgFail(FsgError::kBadLayout, "SectionAlignment");
  const uint64_t end = uint64_t{*input.U32At(*highest + pe::kVirtualAddress)} +
                       *input.U32At(*highest + pe::kVirtualSize);
  const uint64_t imageSize = (end + sectionAlignment - 1) / sectionAlignment * sectionAlignment;
  if (imageSize > kMaxImageSize) return FsgFail(FsgError::kImageTooLarge, "image size", imageSize);

  std::vector<uint8_t> image(static_cast<size_t>(imageSize), 0);
  // The headers are the first SectionAlignment bytes of the input, or the whole input when it is
  // shorter.
  const size_t headerBytes = static_cast<size_t>(std::min<uint64_t>(sectionAlignment, input.size()));
  if (!Fits(image.size(), 0, headerBytes)) return FsgFail(FsgError::kBadLayout, "headers", headerBytes);
  std::memcpy(image.data(), input.data(), headerBytes);

  const size_t count = FileHeaderU16(ctx, pe::kNumberOfSections);
  for (size_t i = 0; i < count; ++i) {
    const size_t header = ctx.pe.sectionTable + i * pe::kSectionHeaderSize;
    if (!input.Contains(header, pe::kSectionHeaderSize)) {
      return FsgFail(FsgError::kBadLayout, "section header", header);
    }
    // Copies the smaller of the raw and virtual sizes; the rest of the section stays zero from the
    // allocation.
    const uint32_t length = std::min(*input.U32At(header + pe::kSizeOfRawData), *input.U32At(header + pe::kVirtualSize));
    // Empty sections are skipped before their pointers are tested, so an empty section never fails
    // with kBadLayout.
    if (length == 0) continue;
    const uint32_t rawPointer = *input.U32At(header + pe::kPointerToRawData);
    const uint32_t address = *input.U32At(header + pe::kVirtualAddress);
    if (!input.Contains(rawPointer, length) || !Fits(image.size(), address, length)) {
      return FsgFail(FsgError::kBadLayout, "section raw data", header);
    }
    std::memcpy(image.data() + address, input.data() + rawPointer, length);
  }
  return image;
}

// Works on ctx.buffer as the image. Each section's raw pointer and size are set to its address and
// virtual size, and FileAlignment is set to SectionAlignment, so the written file has the same
// layout as memory.
FsgStatus FixFsgHeaders(FsgContext& ctx, const FsgStubState& stub) {
  SetOptionalHeaderU32(ctx, pe::kAddressOfEntryPoint, stub.entryPointRva);
  const size_t count = FileHeaderU16(ctx, pe::kNumberOfSections);
  const ByteView image = View(ctx.buffer);
  for (size_t i = 0; i < count; ++i) {
    const size_t header = ctx.pe.sectionTable + i * pe::kSectionHeaderSize;
    if (!image.Contains(header, pe::kSectionHeaderSize)) {
      return FsgFail(FsgError::kBadLayout, "section header", header);
    }
    const uint32_t address = *image.U32At(header + pe::kVirtualAddress);
    const uint32_t virtualSize = *image.U32At(header + pe::kVirtualSize);
    PutU32(ctx.buffer, header + pe::kPointerToRawData, address);
    PutU32(ctx.buffer, header + pe::kSizeOfRawData, virtualSize);
  }
  SetOptionalHeaderU32(ctx, pe::kFileAlignment, OptionalHeaderU32(ctx, pe::kSectionAlignment));
  SetOptionalHeaderU32(ctx, pe::kSizeOfHeaders, kUnpackedSizeOfHeaders);
  return FsgOk();
}

FsgStatus AppendImportSection(FsgContext& ctx, FsgStubState& stub) {
  if (stub.importSection.empty()) return FsgOk();
  // SizeOfImage becomes the current buffer length plus the new section's bytes, cut to 32 bits.
  const uint32_t grown = static_cast<uint32_t>(ctx.buffer.size() + stub.importSection.size());
  SetOptionalHeaderU32(ctx, pe::kSizeOfImage, grown);
  ctx.buffer.insert(ctx.buffer.end(), stub.importSection.begin(), stub.importSection.end());
  // Emptied after appending, so a second call adds nothing.
  stub.importSection = {};
  return FsgOk();
}

// Fails only when both parts are empty. The buffer is moved out and both members are reset, so the
// context holds nothing afterwards.
FsgResult<std::vector<uint8_t>> JoinImageAndOverlay(FsgContext& ctx) {
  if (ctx.buffer.empty() && ctx.overlay.empty()) return FsgFail(FsgError::kEmptyOutput, "output");
  std::vector<uint8_t> out = std::move(ctx.buffer);
  out.insert(out.end(), ctx.overlay.begin(), ctx.overlay.end());
  ctx.buffer = {};
  ctx.overlay = {};
  return out;
}

}  // namespace tk::fsg
