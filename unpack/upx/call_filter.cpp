// The call-target filter reversal.
//
// The loop in the stub ("mov ecx, count; ... sub al, 0xE8; cmp al, 1; ja;
// cmp byte [edi], marker") walks the unpacked code from the start of the first
// section. At every 0xE8 or 0xE9 followed by the marker byte, the next three
// bytes hold the absolute target, most significant first; the operand becomes
// target - (operand position - start), little-endian. The scan moves on one
// byte at a time, also into an operand it has just written: restored bytes
// that read as 0xE8 or 0xE9 followed by the marker are rewritten again and
// spend the count, exactly as the recognised stub family's reversal does, so
// that the image matches what signatures for such samples were made from.
#include "unpack/upx/call_filter.h"

#include "unpack/find_pattern.h"
#include "unpack/upx/upx_image.h"
#include "unpack/upx/upx_stub.h"

namespace tk::upx {
namespace {

constexpr BytePattern kFilterLoop = CompilePattern("B9 XX XX XX XX 8A 07 47 2C E8 3C 01 77 XX 80 3F ZD");
constexpr uint32_t kCountImmediate = 1;
constexpr uint32_t kMarkerImmediate = 16;
// The scan stops once fewer than six bytes are left before the end.
constexpr int64_t kScanTail = 6;

}  // namespace

UpxStatus ReverseCallFilter(UpxContext& context, const UpxStubState& stub) {
  const auto window = EntryWindow(context, stub, kStubWindowSize);
  if (!window) return Fail(UpxError::kStubOutside, "filter window", stub.entryCode);
  const auto m = FindInWindow(kFilterLoop, context, *window);
  if (!m) return Done{};

  const auto countValue = ImageU32(context, uint64_t{*m} + kCountImmediate);
  const auto marker = ImageU8(context, uint64_t{*m} + kMarkerImmediate);
  if (!countValue || !marker) return Fail(UpxError::kFilterOutside, "filter parameters", *m);
  uint32_t count = *countValue;

  // The filtered range: the first section and the one after it in the table.
  const auto first = ReadSectionHeader(context.ImageView(), context.sectionTable);
  const auto second = ReadSectionHeader(context.ImageView(), uint64_t{context.sectionTable} + pe::kSectionHeaderSize);
  if (!first || !second) return Fail(UpxError::kFilterOutside, "filtered sections", context.sectionTable);
  const int64_t start = first->virtualAddress;
  const int64_t end = start + int64_t{first->virtualSize} + int64_t{second->virtualSize};

  std::span<uint8_t> image = context.Image();
  int64_t p = start;
  for (;;) {
    if (!context.InImage(static_cast<uint64_t>(p), 1)) return Fail(UpxError::kFilterOutside, "filter scan", p);
    const uint8_t opcode = image[static_cast<size_t>(p)];
    if (opcode == 0xE8 || opcode == 0xE9) {
      const uint64_t operand = static_cast<uint64_t>(p) + 1;
      if (!context.InImage(operand, 1)) return Fail(UpxError::kFilterOutside, "filter operand", operand);
      const size_t at = static_cast<size_t>(operand);  // inside the image, so it fits a size_t
      if (image[at] == *marker) {
        if (!context.InImage(operand, 4)) return Fail(UpxError::kFilterOutside, "filter operand", operand);
        const uint32_t target =
            (uint32_t{image[at + 1]} << 16) | (uint32_t{image[at + 2]} << 8) | uint32_t{image[at + 3]};
        PutU32(image, at, target - static_cast<uint32_t>(static_cast<int64_t>(operand) - start));
        --count;
      }
    }
    ++p;
    if (p > end - kScanTail || count == 0) return Done{};
  }
}

}  // namespace tk::upx
