// The call-target filter reversal.
//
// The packer rewrites the operands of calls and jumps into absolute targets
// before compressing; the stub's loop turns them back. Three loop shapes are
// known, each undone here as the loop itself does it:
//
// Marked: "mov ecx, count; mov al, [edi]; inc edi; sub al, 0xE8; cmp al, 1;
// ja; cmp byte [edi], marker" walks the unpacked code from the start of the
// first section. At every 0xE8 or 0xE9 followed by the marker byte, the next
// three bytes hold the absolute target, most significant first; the operand
// becomes target - (operand position - start), little-endian. The scan moves
// on one byte at a time, also into an operand it has just written: restored
// bytes that read as 0xE8 or 0xE9 followed by the marker are rewritten again
// and spend the count, exactly as the recognised stub family's reversal
// does, so that the image matches what signatures for such samples were made
// from.
//
// Unmarked calls and jumps: the same opcode test without the marker; the
// whole operand is the absolute target, most significant byte first. After
// a rewrite the loop takes the byte behind the operand as the next opcode
// ("mov bl, [edi+4]; ... add edi, 5; mov al, bl; loop"), so an operand is
// never read as code. The count is the number of rewrites.
//
// Unmarked calls by byte scan: "mov al, 0xE8; repnz scasb; jne done" finds
// each call within a count of scanned bytes; the operand (in either byte
// order, as the loop's swap shows) becomes target - (operand position -
// start) and the scan resumes behind it.
//
// Both unmarked shapes start at the destination ("pop esi; mov edi, esi").
// A stub whose loop tests for 0xE8 in a shape not listed here fails the
// unpacking: an image still filtered must never pass for an unpacked one.
#include "unpack/upx/call_filter.h"

#include "unpack/find_pattern.h"
#include "unpack/upx/upx_image.h"
#include "unpack/upx/upx_stub.h"

namespace tk::upx {
namespace {

constexpr BytePattern kMarkedLoop = CompilePattern("B9 XX XX XX XX 8A 07 47 2C E8 3C 01 77 XX 80 3F ZD");
constexpr uint32_t kCountImmediate = 1;
constexpr uint32_t kMarkerImmediate = 16;
// The scan stops once fewer than six bytes are left before the end.
constexpr int64_t kScanTail = 6;

// mov eax, [edi]; mov bl, [edi+4]; xchg al, ah; rol eax, 16; xchg al, ah
// (a byte swap); sub eax, edi; sub bl, 0xE8; add eax, esi; mov [edi], eax;
// add edi, 5; mov al, bl; loop
constexpr BytePattern kUnmarkedLoop = CompilePattern(
    "B9 XX XX XX XX 8A 07 47 2C E8 3C 01 77 XX 8B 07 8A 5F 04 86 C4 C1 C0 10 86 C4 29 F8 80 EB E8 01 F0 89 07 "
    "83 C7 05 88 D8 E2 ZD");
// mov al, 0xE8; repnz scasb; jne; mov eax, [edi]; [byte swap;] sub eax, edi;
// add eax, esi; stosd; jmp
constexpr BytePattern kScanLoopSwapped =
    CompilePattern("B9 XX XX XX XX B0 E8 F2 AE 75 XX 8B 07 86 C4 C1 C0 10 86 C4 29 F8 01 F0 AB EB ZD");
constexpr BytePattern kScanLoopPlain = CompilePattern("B9 XX XX XX XX B0 E8 F2 AE 75 XX 8B 07 29 F8 01 F0 AB EB ZD");

// The beginnings of any loop that looks for call opcodes; one found where no
// known shape is means a filter this unpacker cannot undo.
constexpr BytePattern kAnyOpcodeTest = CompilePattern("8A 07 47 2C E8 ZD");
constexpr BytePattern kAnyCallScan = CompilePattern("B0 E8 F2 AE ZD");
constexpr BytePattern kAnyJumpScan = CompilePattern("B0 E9 F2 AE ZD");

uint32_t ByteSwap(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0xFF00) | ((value << 8) & 0xFF0000) | (value << 24);
}

std::optional<uint32_t> CountAt(const UpxContext& context, ImageOffset loop) {
  return ImageU32(context, uint64_t{loop} + kCountImmediate);
}

UpxStatus ReverseMarked(UpxContext& context, ImageOffset loop) {
  const auto countValue = CountAt(context, loop);
  const auto marker = ImageU8(context, uint64_t{loop} + kMarkerImmediate);
  if (!countValue || !marker) return Fail(UpxError::kFilterOutside, "filter parameters", loop);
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

// The operand at `operand` (in the image) turned back; returns the value
// stored, whose zero flag the byte-scan loop goes on testing.
uint32_t RestoreOperand(std::span<uint8_t> image, ImageOffset operand, ImageOffset start, bool swapped) {
  uint32_t value = *ByteView(image).U32At(operand);
  if (swapped) value = ByteSwap(value);
  const uint32_t restored = value - (operand - start);
  PutU32(image, operand, restored);
  return restored;
}

UpxStatus ReverseUnmarked(UpxContext& context, const UpxStubState& stub, ImageOffset loop) {
  const auto countValue = CountAt(context, loop);
  if (!countValue) return Fail(UpxError::kFilterOutside, "filter parameters", loop);
  uint32_t count = *countValue;
  std::span<uint8_t> image = context.Image();
  const ImageOffset start = stub.destination;
  ImageOffset p = start;
  auto opcodeAt = [&](ImageOffset at) -> std::optional<uint8_t> { return ImageU8(context, at); };
  auto first = opcodeAt(p);
  if (!first) return Fail(UpxError::kFilterOutside, "filter scan", p);
  ++p;
  uint8_t opcode = *first;
  for (;;) {
    // "cmp al, 1; ja": anything but 0xE8 and 0xE9 moves on by one byte.
    while (static_cast<uint8_t>(opcode - 0xE8) > 1) {
      const auto next = opcodeAt(p);
      if (!next) return Fail(UpxError::kFilterOutside, "filter scan", p);
      opcode = *next;
      ++p;
    }
    if (!context.InImage(p, 5)) return Fail(UpxError::kFilterOutside, "filter operand", p);
    const uint8_t behind = image[static_cast<size_t>(p) + 4];
    RestoreOperand(image, p, start, /*swapped=*/true);
    p += 5;
    opcode = behind;
    if (--count == 0) return Done{};
  }
}

UpxStatus ReverseByScan(UpxContext& context, const UpxStubState& stub, ImageOffset loop, bool swapped) {
  const auto countValue = CountAt(context, loop);
  if (!countValue) return Fail(UpxError::kFilterOutside, "filter parameters", loop);
  uint32_t count = *countValue;
  std::span<uint8_t> image = context.Image();
  const ImageOffset start = stub.destination;
  ImageOffset p = start;
  // "repnz scasb" with a count of 0 scans nothing and leaves the flags of the
  // last "add eax, esi": a zero result goes on as if a call was found.
  bool zeroFlag = false;
  for (;;) {
    bool found = zeroFlag && count == 0;
    while (count != 0) {
      const auto byte = ImageU8(context, p);
      if (!byte) return Fail(UpxError::kFilterOutside, "filter scan", p);
      ++p;
      --count;
      if (*byte == 0xE8) {
        found = true;
        break;
      }
    }
    if (!found) return Done{};
    if (!context.InImage(p, 4)) return Fail(UpxError::kFilterOutside, "filter operand", p);
    zeroFlag = RestoreOperand(image, p, start, swapped) == 0;
    p += 4;
  }
}

}  // namespace

UpxStatus ReverseCallFilter(UpxContext& context, const UpxStubState& stub) {
  const auto window = EntryWindow(context, stub, kStubWindowSize);
  if (!window) return Fail(UpxError::kStubOutside, "filter window", stub.entryCode);
  if (const auto m = FindInWindow(kMarkedLoop, context, *window)) return ReverseMarked(context, *m);
  if (const auto m = FindInWindow(kUnmarkedLoop, context, *window)) return ReverseUnmarked(context, stub, *m);
  if (const auto m = FindInWindow(kScanLoopSwapped, context, *window)) return ReverseByScan(context, stub, *m, true);
  if (const auto m = FindInWindow(kScanLoopPlain, context, *window)) return ReverseByScan(context, stub, *m, false);
  for (const BytePattern* loop : {&kAnyOpcodeTest, &kAnyCallScan, &kAnyJumpScan}) {
    if (const auto m = FindInWindow(*loop, context, *window)) {
      return Fail(UpxError::kUnknownFilter, "filter loop", *m);
    }
  }
  return Done{};
}

}  // namespace tk::upx
