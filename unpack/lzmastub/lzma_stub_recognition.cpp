// Recognition of the LZMA-decoding stub by three fixed instruction
// sequences, then its variant by the checksum table, then its parameters.
#include "unpack/lzmastub/lzma_stub_recognition.h"

#include <array>

#include "unpack/lzmastub/lzma_decoder.h"
#include "unpack/lzmastub/lzma_stub_variants.h"

namespace tk {
namespace {

// A byte sequence in which kAny matches every byte.
constexpr int kAny = -1;

// Fails when fewer than N bytes remain at offset, so a search near the end of the copy never reads
// past it.
template <size_t N>
bool MatchesAt(ByteView bytes, size_t offset, const std::array<int, N>& pattern) {
  if (!bytes.Contains(offset, N)) return false;
  // Patterns hold ints so kAny (-1) differs from every byte value 0 to 255.
  for (size_t k = 0; k < N; ++k) {
    if (pattern[k] != kAny && bytes.span()[offset + k] != static_cast<uint8_t>(pattern[k])) return false;
  }
  return true;
}

// The first offset in [first, last] where the pattern matches.
template <size_t N>
std::optional<size_t> FindInRange(ByteView bytes, size_t first, size_t last, const std::array<int, N>& pattern) {
  // Both ends are inclusive: 0 to 127 tries 128 start offsets. Starts too close to the end are
  // rejected by MatchesAt.
  for (size_t i = first; i <= last; ++i) {
    if (MatchesAt(bytes, i, pattern)) return i;
  }
  return std::nullopt;
}

// movzx ebx, byte [edi-1]; shl ebx, lc; mov bl, 0 | xor bl, bl; lea ebx, [ebx+ebx*2]
constexpr std::array<int, 12> kLiteralCodeMov = {0x0F, 0xB6, 0x5F, 0xFF, 0xC1, 0xE3,
                                                 kAny, 0xB3, 0x00, 0x8D, 0x1C, 0x5B};
constexpr std::array<int, 12> kLiteralCodeXor = {0x0F, 0xB6, 0x5F, 0xFF, 0xC1, 0xE3,
                                                 kAny, 0x32, 0xDB, 0x8D, 0x1C, 0x5B};
// Index of the shl's immediate, the lc value taken from the match.
constexpr size_t kLiteralShiftOffset = 6;
constexpr size_t kLiteralCodeLast = 127;

// add al, 0x18; cmp al, 2; jae
constexpr std::array<int, 5> kFilterLoop = {0x04, 0x18, 0x3C, 0x02, 0x73};
constexpr size_t kFilterLoopFirst = 256;
constexpr size_t kFilterLoopLast = 1002;

// inc esi; lodsd; test eax, eax; jz rel32; push esi; xchg eax, edi; call [ebx+disp8]
constexpr std::array<int, 14> kImportLoop = {0x46, 0xAD, kAny, 0xC0, 0x0F, 0x84, kAny,
                                             kAny, kAny, kAny, 0x56, 0x97, 0xFF, 0x53};
constexpr size_t kImportLoopFirst = 256;
constexpr size_t kImportLoopLast = 1007;
// The jz rel32 operand occupies bytes 6 to 9, and the jump is relative to the instruction's end at
// byte 10.
constexpr size_t kImportLoopJumpOperand = 6;
constexpr size_t kImportLoopJumpEnd = 10;

}  // namespace

std::optional<LiteralCodeMatch> FindLiteralCode(ByteView entryCode) {
  // The whole range is searched for the mov form first, so a mov match at 100 wins over a xor
  // match at 5.
  std::optional<size_t> at = FindInRange(entryCode, 0, kLiteralCodeLast, kLiteralCodeMov);
  if (!at) at = FindInRange(entryCode, 0, kLiteralCodeLast, kLiteralCodeXor);
  if (!at) return std::nullopt;
  // The match covered 12 bytes, so index at + 6 is inside the copy.
  return LiteralCodeMatch{*at, entryCode.span()[*at + kLiteralShiftOffset]};
}

std::optional<size_t> FindOperandFilterLoop(ByteView entryCode) {
  return FindInRange(entryCode, kFilterLoopFirst, kFilterLoopLast, kFilterLoop);
}

std::optional<size_t> FindImportLoop(ByteView entryCode) {
  return FindInRange(entryCode, kImportLoopFirst, kImportLoopLast, kImportLoop);
}

std::optional<uint32_t> ImportLoopTarget(const LzmaStubContext& stub, size_t loopOffset) {
  const std::optional<uint32_t> rel = stub.EntryCode().U32At(loopOffset + kImportLoopJumpOperand);
  if (!rel) return std::nullopt;
  // The sum wraps in 32 bits, so a negative rel jumps back; e.g. entryPoint 0x5000, loop 0x120,
  // rel 0xFFFFB000 gives 0x512A + 0xFFFFB000 = 0x12A.
  return stub.entryPoint + static_cast<uint32_t>(loopOffset + kImportLoopJumpEnd) + *rel;
}

Result<LzmaStubRecognition, LzmaStubError> RecognizeLzmaStub(ByteView image, const LzmaStubContext& stub) {
  const ByteView code = stub.EntryCode();
  LzmaStubRecognition found;

  // Checks run in a fixed order and the first one to fail sets the error, so a stub lacking
  // several sequences reports only the earliest.
  const std::optional<LiteralCodeMatch> literal = FindLiteralCode(code);
  if (!literal) return Error<LzmaStubError>{LzmaStubError::kNoLiteralCode, "literal code"};
  if (literal->lc > kLzmaMaxLiteralBits) {
    return Error<LzmaStubError>{LzmaStubError::kLiteralBitsTooLarge, "literal code", literal->offset};
  }
  found.params.lc = literal->lc;

  if (!FindOperandFilterLoop(code)) return Error<LzmaStubError>{LzmaStubError::kNoFilterLoop, "filter loop"};

  const std::optional<size_t> importLoop = FindImportLoop(code);
  // A missing loop and an unreadable jump operand give the same error.
  const std::optional<uint32_t> entry = importLoop ? ImportLoopTarget(stub, *importLoop) : std::nullopt;
  if (!entry) return Error<LzmaStubError>{LzmaStubError::kNoImportLoop, "import loop"};
  found.params.entryRva = *entry;

  const std::optional<size_t> variant = IdentifyLzmaStubVariant(code);
  if (!variant) return Error<LzmaStubError>{LzmaStubError::kUnknownVariant, "variant table"};
  found.variant = *variant;

  // lc and entryRva are already in params; the routine fills the rest.
  if (!LzmaStubVariantTable[*variant].readParams(image, stub, found.params)) {
    return Error<LzmaStubError>{LzmaStubError::kParamsUnreadable, "parameter block", *variant};
  }
  // The parameters are checked against the whole image so that decoding and restoring write only
  // inside it.
  if (!CheckLzmaStubParams(found.params, image.size())) {
    return Error<LzmaStubError>{LzmaStubError::kParamsOutOfRange, "parameters", *variant};
  }
  return found;
}

}  // namespace tk
