// Reading the packer's stub at the entry point: the windows the stub patterns
// are searched in, and the location of the compressed data and of the place
// it unpacks to.
#pragma once

#include <cstdint>
#include <optional>

#include "unpack/find_pattern.h"
#include "unpack/upx/upx_context.h"

namespace tk::upx {

// The source location is read from the first instructions of the stub; every
// later step searches the stub's first page.
inline constexpr uint32_t kSourceWindowSize = 80;
inline constexpr uint32_t kStubWindowSize = 4096;

// The two ways the stub's first instructions name the compressed data:
// "mov esi, imm32; lea edi, [esi+disp32]", or a call to the next instruction
// and "pop esi; lea edi, [esi+disp32]; push edi".
inline constexpr BytePattern kAbsoluteSource = CompilePattern("BE XX XX XX XX 8D BE ZD");
inline constexpr BytePattern kCallNext = CompilePattern("E8 00 00 00 00 ZD");
inline constexpr BytePattern kPoppedSource = CompilePattern("5E 8D BE XX XX XX XX 57 ZD");

// A window of the image, [begin, end).
struct StubWindow {
  ImageOffset begin = 0;
  ImageOffset end = 0;
};

// The `size` bytes at the entry code, cut at the end of the image (a stub in
// the image's last page is still read); nothing when the entry code itself
// lies outside the image.
std::optional<StubWindow> EntryWindow(const UpxContext& context, const UpxStubState& stub, uint32_t size);

// The first match of `pattern` starting in the window; a match whose bytes
// would run past the end of the image does not count.
std::optional<ImageOffset> FindInWindow(const BytePattern& pattern, const UpxContext& context, StubWindow window);

// The little-endian value at `offset` when its bytes lie in the image.
std::optional<uint32_t> ImageU32(const UpxContext& context, uint64_t offset);
std::optional<uint16_t> ImageU16(const UpxContext& context, uint64_t offset);
std::optional<uint8_t> ImageU8(const UpxContext& context, uint64_t offset);

// Sets entryCode, source and destination from the stub's first instructions:
// "mov esi, imm32; lea edi, [esi+disp32]" names them directly; otherwise a
// call to the next instruction and "pop esi; lea edi, [esi+disp32]; push edi"
// name them relative to the stub (and the stub patches one word first).
UpxStatus LocateCompressedData(UpxContext& context, UpxStubState& stub);

}  // namespace tk::upx
