// The eleven known variants of the LZMA-decoding stub: how each is told
// apart by checksums over fixed regions of its code, where each keeps its
// decoding parameters, and which operand-restoring form it used.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "common/byte_view.h"
#include "unpack/lzmastub/call_restore.h"
#include "unpack/lzmastub/lzma_stub_context.h"
#include "unpack/lzmastub/lzma_stub_params.h"

namespace tk {

// One identification check on the stub copy: StubChecksum over `length`
// bytes at `offset` equals `value`, or, for length 0, the byte at `offset`
// equals `value`.
struct StubCheck {
  uint16_t offset = 0;
  uint8_t length = 0;
  uint32_t value = 0;
};

constexpr StubCheck SumCheck(uint16_t offset, uint8_t length, uint32_t value) { return {offset, length, value}; }
constexpr StubCheck ByteCheck(uint16_t offset, uint8_t value) { return {offset, 0, value}; }

// Reads a variant's parameters from the image and the stub copy into
// `params` (lc and entryRva are already there). False when a bound on an
// image offset does not hold or the image is empty.
using LzmaStubParamRoutine = bool (*)(ByteView image, const LzmaStubContext& stub, LzmaStubParams& params);
using LzmaStubRestoreRoutine = uint32_t (*)(std::span<uint8_t> data, const LzmaStubParams& params);

inline constexpr size_t kMaxStubChecks = 5;

struct LzmaStubVariant {
  std::array<StubCheck, kMaxStubChecks> checks{};
  size_t checkCount = 0;
  LzmaStubParamRoutine readParams = nullptr;
  LzmaStubRestoreRoutine restoreCalls = nullptr;
};

constexpr LzmaStubVariant Variant(std::initializer_list<StubCheck> checks, LzmaStubParamRoutine readParams,
                                  LzmaStubRestoreRoutine restoreCalls) {
  LzmaStubVariant v;
  for (const StubCheck& c : checks) v.checks[v.checkCount++] = c;
  v.readParams = readParams;
  v.restoreCalls = restoreCalls;
  return v;
}

// The parameter routines, one per stub layout (named A to H).
bool ReadStubParamsA(ByteView image, const LzmaStubContext& stub, LzmaStubParams& params);
bool ReadStubParamsB(ByteView image, const LzmaStubContext& stub, LzmaStubParams& params);
bool ReadStubParamsC(ByteView image, const LzmaStubContext& stub, LzmaStubParams& params);
bool ReadStubParamsD(ByteView image, const LzmaStubContext& stub, LzmaStubParams& params);
bool ReadStubParamsE(ByteView image, const LzmaStubContext& stub, LzmaStubParams& params);
bool ReadStubParamsF(ByteView image, const LzmaStubContext& stub, LzmaStubParams& params);
bool ReadStubParamsG(ByteView image, const LzmaStubContext& stub, LzmaStubParams& params);
bool ReadStubParamsH(ByteView image, const LzmaStubContext& stub, LzmaStubParams& params);

// Tried in this order; the first row whose checks all hold is the variant.
inline constexpr std::array<LzmaStubVariant, 11> LzmaStubVariantTable = {
    // row 0
    Variant({SumCheck(0x05, 10, 0x824F1723), SumCheck(0x10, 33, 0xBA04C6B3), SumCheck(0x176, 27, 0xC7B5ED4E),
             SumCheck(0x196, 9, 0x14D84F77)},
            ReadStubParamsA, RestoreCallsBigEndian),
    // row 1
    Variant({SumCheck(0x07, 9, 0x81C519EE), SumCheck(0x11, 34, 0xCE574B6C), SumCheck(0x181, 28, 0x43B96844),
             SumCheck(0x1A2, 12, 0xC8CBF5A5)},
            ReadStubParamsB, RestoreCallsBigEndian),
    // row 2
    Variant({SumCheck(0x05, 19, 0x579CF830), SumCheck(0x1B, 34, 0xCE464B7D), SumCheck(0x18C, 28, 0x432DE001),
             SumCheck(0x1AD, 14, 0xDDC8B498)},
            ReadStubParamsC, RestoreCallsBigEndian),
    // row 3
    Variant({SumCheck(0x05, 22, 0x1855E29B), SumCheck(0x1C, 34, 0xCE464B7D), SumCheck(0x18D, 28, 0x432DE001),
             SumCheck(0x1AE, 14, 0xDDC8B498)},
            ReadStubParamsD, RestoreCallsBigEndian),
    // row 4
    Variant({SumCheck(0x05, 22, 0x1855E29B), SumCheck(0x1C, 37, 0x75DD70A0), SumCheck(0x168, 12, 0x7DA53280),
             SumCheck(0x178, 12, 0x1CB01CC8), SumCheck(0x189, 14, 0xDDC8B432)},
            ReadStubParamsE, RestoreCallsBigEndian),
    // row 5
    Variant({ByteCheck(0, 0xBE), SumCheck(0x173, 17, 0x8784558E), SumCheck(0x192, 3, 0x0075F134)},
            ReadStubParamsF, RestoreCallsBigEndian),
    // row 6
    Variant({SumCheck(0x0F, 43, 0x25E6C9FB), SumCheck(0x3B, 36, 0x58EDF5D1), SumCheck(0x1A4, 29, 0xD81A0F6B),
             SumCheck(0x1C6, 9, 0x14D84FFF)},
            ReadStubParamsG, RestoreCallsBigEndian),
    // row 7
    Variant({SumCheck(0x05, 22, 0x216CD817), SumCheck(0x1C, 37, 0x75DD70A0), SumCheck(0x168, 12, 0x7DA53280),
             SumCheck(0x178, 12, 0x1CB01CC8), SumCheck(0x189, 10, 0x6B6A29AD)},
            ReadStubParamsE, RestoreCallsBigEndian),
    // row 8
    Variant({SumCheck(0x05, 10, 0x82E9E87A), SumCheck(0x10, 34, 0xCE0D4B36), ByteCheck(0x196, 0x0D),
             SumCheck(0x176, 27, 0xC7B5ED4E), SumCheck(0x19B, 4, 0x2BEC80A5)},
            ReadStubParamsH, RestoreCallsLittleEndian),
    // row 9
    Variant({SumCheck(0x05, 22, 0x216B27EF), SumCheck(0x1C, 37, 0x75DD70A0), SumCheck(0x168, 12, 0x7DA53280),
             SumCheck(0x178, 12, 0x1CB01CC8), SumCheck(0x189, 10, 0x6B6A29AD)},
            ReadStubParamsE, RestoreCallsBigEndian),
    // row 10
    Variant({SumCheck(0x05, 10, 0xBAA9856F), SumCheck(0x16, 28, 0x85C3FBF3), SumCheck(0x176, 27, 0xC7B5ED4E),
             SumCheck(0x194, 11, 0xFFFAB629)},
            ReadStubParamsF, RestoreCallsBigEndian),
};

// True when every check of the variant holds on the stub copy, evaluated in
// order and stopping at the first that fails.
bool MatchesStubVariant(const LzmaStubVariant& variant, ByteView entryCode);

// The index of the first row of LzmaStubVariantTable that matches.
std::optional<size_t> IdentifyLzmaStubVariant(ByteView entryCode);

}  // namespace tk
