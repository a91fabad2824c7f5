// Locating the PE headers of the FSG-family unpacker's current buffer.
#include "unpack/fsg/fsg_pe.h"

#include "common/byte_view.h"

namespace tk::fsg {

FsgStatus LocatePeHeaders(FsgContext& ctx) {
  const ByteView view(ctx.buffer.data(), ctx.buffer.size());
  if (!view.Contains(0, pe::kDosHeaderSize) || view.U16At(0) != pe::kMzSignature) {
    return FsgFail(FsgError::kNotPe, "DOS header");
  }
  // e_lfanew is signed in the format; a negative value never lies inside.
  const auto lfanew = static_cast<int32_t>(*view.U32At(pe::kLfanewOffset));
  if (lfanew < 0 || !view.Contains(static_cast<size_t>(lfanew), pe::kNtHeadersSize) ||
      view.U32At(static_cast<size_t>(lfanew)) != pe::kPeSignature) {
    return FsgFail(FsgError::kNotPe, "NT headers", static_cast<uint32_t>(lfanew));
  }
  ctx.pe.ntHeaders = static_cast<size_t>(lfanew);
  // The file header follows the 4-byte signature and the optional header follows the 20-byte file
  // header, so with e_lfanew 0x80 they start at 0x84 and 0x98.
  ctx.pe.fileHeader = ctx.pe.ntHeaders + 4;
  ctx.pe.optionalHeader = ctx.pe.ntHeaders + 24;
  // SizeOfOptionalHeader comes from the file and may differ from 224, so the section table can lie
  // outside the tested bytes; FindHighestSection tests each header it reads.
  ctx.pe.sectionTable = ctx.pe.optionalHeader + FileHeaderU16(ctx, pe::kSizeOfOptionalHeader);
  return FsgOk();
}

uint16_t FileHeaderU16(const FsgContext& ctx, size_t field) {
  // value() relies on the field lying inside the 248 bytes LocatePeHeaders tested.
  return ByteView(ctx.buffer.data(), ctx.buffer.size()).U16At(ctx.pe.fileHeader + field).value();
}

uint32_t OptionalHeaderU32(const FsgContext& ctx, size_t field) {
  return ByteView(ctx.buffer.data(), ctx.buffer.size()).U32At(ctx.pe.optionalHeader + field).value();
}

void SetOptionalHeaderU32(FsgContext& ctx, size_t field, uint32_t value) {
  const bool inside = PutU32(ctx.buffer, ctx.pe.optionalHeader + field, value);
  (void)inside;  // inside the tested header bytes by construction
}

FsgResult<size_t> FindHighestSection(const FsgContext& ctx) {
  const ByteView view(ctx.buffer.data(), ctx.buffer.size());
  const size_t count = FileHeaderU16(ctx, pe::kNumberOfSections);
  size_t best = ctx.pe.sectionTable;
  if (!view.Contains(best, pe::kSectionHeaderSize)) return FsgFail(FsgError::kBadLayout, "section table", best);
  uint32_t bestAddress = *view.U32At(best + pe::kVirtualAddress);
  // Header 0 is the starting best, so counts of 0 or 1 skip the loop. For addresses 0x1000, 0x3000
  // and 0x2000, the second header is returned.
  for (size_t i = 1; i < count; ++i) {
    const size_t header = ctx.pe.sectionTable + i * pe::kSectionHeaderSize;
    if (!view.Contains(header, pe::kSectionHeaderSize)) {
      return FsgFail(FsgError::kBadLayout, "section header", header);
    }
    const uint32_t address = *view.U32At(header + pe::kVirtualAddress);
    if (address > bestAddress) {
      best = header;
      bestAddress = address;
    }
  }
  return best;
}

}  // namespace tk::fsg
