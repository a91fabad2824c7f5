// The packed relocation stream and the "MyReloc" section.
//
// Each stream byte is a step to the next relocated word: 0 ends the stream,
// 0x01 to 0xEF step that many bytes, 0xF0 to 0xFF step (b & 0x0F) * 65536
// plus the 16-bit value that follows. The walk starts four bytes before
// destination. Each word reached holds, most significant byte first, its
// target's offset from destination.
#include "unpack/upx/upx_relocs.h"

#include "unpack/find_pattern.h"
#include "unpack/upx/upx_image.h"
#include "unpack/upx/upx_stub.h"

namespace tk::upx {
namespace {

// "je; cmp al, 0xEF; ja": the stub's relocation loop.
constexpr BytePattern kRelocLoop = CompilePattern("74 XX 3C EF 77 ZD");
constexpr uint8_t kLongStep = 0xEF;  // bytes above this carry a 16-bit value
constexpr uint16_t kHighLow = 0x3000;  // IMAGE_REL_BASED_HIGHLOW in the top four bits
constexpr uint32_t kBlockHeaderSize = 8;
constexpr uint32_t kPageMask = ~(pe::kPageSize - 1);
constexpr uint32_t kMyRelocCharacteristics = 0x40000040;  // initialized data, readable
constexpr char kMyRelocName[8] = "MyReloc";

uint32_t ByteSwap(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0xFF00) | ((value << 8) & 0xFF0000) | (value << 24);
}

void CloseBlock(PackedRelocList& list) {
  RelocBlock& block = list.blocks.back();
  if (block.entries.size() % 2 != 0) block.entries.push_back(0);
  block.size = kBlockHeaderSize + 2 * static_cast<uint32_t>(block.entries.size());
  list.totalSize += block.size;
}

}  // namespace

Result<PackedRelocList, UpxError> ParsePackedRelocs(UpxContext& context, const UpxStubState& stub) {
  const auto window = EntryWindow(context, stub, kStubWindowSize);
  if (!window) return Fail(UpxError::kStubOutside, "relocation window", stub.entryCode);
  if (!FindInWindow(kRelocLoop, context, *window)) return Fail(UpxError::kNoRelocData, "relocation loop", stub.entryCode);
  if (!stub.importDataEnd) return Fail(UpxError::kNoRelocData, "relocation stream", 0);

  const uint32_t relocatedBase = stub.destination + OptionalHeaderU32(context, pe::kImageBase);
  std::span<uint8_t> image = context.Image();
  PackedRelocList list;
  // Bytes of the blocks so far, counting the open one, to stop a stream of
  // millions of steps before it lists more than any section we build.
  uint64_t listedSize = 0;
  ImageOffset position = stub.destination - 4;
  ImageOffset p = *stub.importDataEnd;
  for (;;) {
    const auto step = ImageU8(context, p);
    if (!step) return Fail(UpxError::kNoRelocData, "relocation stream", p);
    ++p;
    if (*step == 0) break;
    if (*step > kLongStep) {
      const auto low = ImageU16(context, p);
      if (!low) return Fail(UpxError::kNoRelocData, "relocation step", p);
      position += (uint32_t{*step} & 0x0F) * 0x10000 + *low;
      p += 2;
    } else {
      position += *step;
    }

    const auto stored = ImageU32(context, position);
    if (!stored) return Fail(UpxError::kNoRelocData, "relocated word", position);
    PutU32(image, position, ByteSwap(*stored) + relocatedBase);

    const uint32_t page = position & kPageMask;
    if (list.blocks.empty() || list.blocks.back().pageRva != page) {
      if (!list.blocks.empty()) CloseBlock(list);
      list.blocks.push_back(RelocBlock{page, {}, 0});
      listedSize += kBlockHeaderSize;
    }
    list.blocks.back().entries.push_back(static_cast<uint16_t>(kHighLow + (position - page)));
    listedSize += 2;
    if (listedSize > kMaxAppendedSectionSize) return Fail(UpxError::kSectionTooLarge, "relocation list", p);
  }
  if (list.blocks.empty()) return Fail(UpxError::kNoRelocData, "empty relocation stream", p);
  CloseBlock(list);
  return list;
}

Result<std::vector<uint8_t>, UpxError> BuildRelocSection(const PackedRelocList& list) {
  const uint64_t size = (list.totalSize + pe::kPageSize - 1) / pe::kPageSize * pe::kPageSize;
  if (size > kMaxAppendedSectionSize) return Fail(UpxError::kSectionTooLarge, "relocation section", size);
  std::vector<uint8_t> section(static_cast<size_t>(size), 0);
  size_t at = 0;
  for (const RelocBlock& block : list.blocks) {
    if (!Fits(section.size(), at, block.size) || block.size != kBlockHeaderSize + 2 * block.entries.size()) {
      return Fail(UpxError::kNoRelocData, "relocation block", at);
    }
    PutU32(section, at, block.pageRva);
    PutU32(section, at + 4, block.size);
    for (size_t i = 0; i < block.entries.size(); ++i) PutU16(section, at + kBlockHeaderSize + 2 * i, block.entries[i]);
    at += block.size;
  }
  return section;
}

UpxStatus RebuildRelocs(UpxContext& context, const UpxStubState& stub) {
  // Without a relocation loop the program had no relocations of its own; a
  // directory the packed file still names belongs to the stub and would
  // point into it.
  const auto window = EntryWindow(context, stub, kStubWindowSize);
  if (window && !FindInWindow(kRelocLoop, context, *window)) {
    SetDataDirectory(context, pe::kRelocDirectory, 0, 0);
    return Fail(UpxError::kNoRelocData, "relocation loop", stub.entryCode);
  }
  const auto list = ParsePackedRelocs(context, stub);
  if (!list) return list.error();
  auto section = BuildRelocSection(*list);
  if (!section) return section.error();
  const auto size = static_cast<uint32_t>(section->size());
  const auto appended = AppendSectionHeader(context, kMyRelocName, size, kMyRelocCharacteristics);
  if (!appended) return appended.error();
  SetDataDirectory(context, pe::kRelocDirectory, context.imageEnd, static_cast<uint32_t>(list->totalSize));
  context.relocSection = std::move(*section);
  context.imageEnd += size;
  return Done{};
}

}  // namespace tk::upx
