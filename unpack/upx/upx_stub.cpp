// Locates the compressed data from the first instructions of the stub.
#include "unpack/upx/upx_stub.h"

#include <algorithm>

#include "unpack/upx/upx_image.h"

namespace tk::upx {
namespace {

// Offsets inside the matched instructions.
constexpr uint32_t kSourceImmediate = 1;       // mov esi, imm32
// The disp32 of "lea edi, [esi+disp32]" follows the one-byte mov opcode with its imm32 (5 bytes)
// and the two bytes 8D BE, so it starts 7 bytes into the match.
constexpr uint32_t kDestinationDisplacement = 7;  // lea edi, [esi+disp32]
// An E8 opcode and its rel32, so the pushed return address is the match plus 5.
constexpr uint32_t kCallLength = 5;
// "pop esi; lea edi, [esi+disp32]; push edi; mov word [edi+disp32], imm16; add esi, imm32"
constexpr uint32_t kPoppedSequenceLength = 23;
// After the 23-byte sequence check, these offsets assume the standard encoding: 5E and 8D BE put
// the first disp32 at 3, 57 ends at 8, 66 C7 87 put the patch disp32 at 11 and its imm16 at 15,
// and 81 C6 put the add's imm32 at 19.
constexpr uint32_t kPoppedDestination = 3;
constexpr uint32_t kPatchDisplacement = 11;
constexpr uint32_t kPatchValue = 15;
constexpr uint32_t kSourceAdvance = 19;

}  // namespace

std::optional<StubWindow> EntryWindow(const UpxContext& context, const UpxStubState& stub, uint32_t size) {
  if (!context.InImage(stub.entryCode, 1)) return std::nullopt;
  // Summed in 64 bits so an entry near 2^32 cannot wrap; for example, entry 0x1FF0 with size 80 in
  // a 0x2000-byte image ends at 0x2000.
  const uint64_t end = std::min<uint64_t>(uint64_t{stub.entryCode} + size, context.imageRegion.size);
  return StubWindow{stub.entryCode, static_cast<ImageOffset>(end)};
}

std::optional<ImageOffset> FindInWindow(const BytePattern& pattern, const UpxContext& context, StubWindow window) {
  // The whole image is passed and only the start is bounded, so a match may run past window.end.
  const auto found = FindPattern(pattern, context.ImageView(), window.begin, window.end);
  if (!found) return std::nullopt;
  return static_cast<ImageOffset>(*found);
}

std::optional<uint32_t> ImageU32(const UpxContext& context, uint64_t offset) {
  if (!context.InImage(offset, 4)) return std::nullopt;
  return context.ImageView().U32At(static_cast<size_t>(offset));
}

std::optional<uint16_t> ImageU16(const UpxContext& context, uint64_t offset) {
  if (!context.InImage(offset, 2)) return std::nullopt;
  return context.ImageView().U16At(static_cast<size_t>(offset));
}

std::optional<uint8_t> ImageU8(const UpxContext& context, uint64_t offset) {
  if (!context.InImage(offset, 1)) return std::nullopt;
  return context.ImageView().U8At(static_cast<size_t>(offset));
}

UpxStatus LocateCompressedData(UpxContext& context, UpxStubState& stub) {
  // Must be set first: EntryWindow reads stub.entryCode.
  stub.entryCode = OptionalHeaderU32(context, pe::kAddressOfEntryPoint);
  const auto window = EntryWindow(context, stub, kSourceWindowSize);
  if (!window) return Fail(UpxError::kStubOutside, "entry code", stub.entryCode);

  if (const auto m = FindInWindow(kAbsoluteSource, context, *window)) {
    const auto address = ImageU32(context, uint64_t{*m} + kSourceImmediate);
    const auto displacement = ImageU32(context, uint64_t{*m} + kDestinationDisplacement);
    if (!address || !displacement) return Fail(UpxError::kNoSourceForm, "source operands", *m);
    // The immediate is an absolute address; subtracting the preferred base gives an image offset,
    // which wraps in unsigned arithmetic when the address lies below the base.
    stub.source = *address - OptionalHeaderU32(context, pe::kImageBase);
    stub.destination = stub.source + *displacement;
    return Done{};
  }

  const auto call = FindInWindow(kCallNext, context, *window);
  if (!call) return Fail(UpxError::kNoSourceForm, "source location", stub.entryCode);
  // The stub pops the call's return address: the byte after the call.
  stub.source = *call + kCallLength;
  // Searched from the start of the window, not from the call.
  const auto m = FindInWindow(kPoppedSource, context, *window);
  // This one check on all 23 bytes is what makes the unchecked dereferences below valid.
  if (!m || !context.InImage(*m, kPoppedSequenceLength)) {
    return Fail(UpxError::kNoSourceForm, "popped source", stub.entryCode);
  }
  stub.destination = stub.source + *ImageU32(context, uint64_t{*m} + kPoppedDestination);
  // The patch address is relative to the destination, not to the source.
  const ImageOffset patchAt = stub.destination + *ImageU32(context, uint64_t{*m} + kPatchDisplacement);
  if (!context.InImage(patchAt, 2)) return Fail(UpxError::kNoSourceForm, "stub patch", patchAt);
  // Applies the stub's word write to the image itself.
  PutU16(context.Image(), patchAt, *ImageU16(context, uint64_t{*m} + kPatchValue));
  stub.source += *ImageU32(context, uint64_t{*m} + kSourceAdvance);
  return Done{};
}

}  // namespace tk::upx
