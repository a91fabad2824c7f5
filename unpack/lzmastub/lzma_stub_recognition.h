// Recognition of the LZMA-decoding stub and the reading of its parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/byte_view.h"
#include "common/result.h"
#include "unpack/lzmastub/lzma_stub_context.h"
#include "unpack/lzmastub/lzma_stub_error.h"
#include "unpack/lzmastub/lzma_stub_params.h"

namespace tk {

// The literal-context code of the decoder inside the stub: where it starts
// in the stub copy and the shift count it uses (not yet checked against 8).
struct LiteralCodeMatch {
  size_t offset = 0;
  uint8_t lc = 0;
};

// Looks at stub offsets 0 to 127 for movzx ebx, byte [edi-1]; shl ebx, lc;
// mov bl, 0; lea ebx, [ebx+ebx*2], and only when that form is nowhere, for
// the same code with xor bl, bl in place of the mov.
std::optional<LiteralCodeMatch> FindLiteralCode(ByteView entryCode);

// The stub offset (256 to 1002) of the operand-filter loop's add al, 0x18;
// cmp al, 2; jae.
std::optional<size_t> FindOperandFilterLoop(ByteView entryCode);

// The first stub offset (256 to 1007) of the import-loading loop: inc esi;
// lodsd; test eax, eax (any register form); jz rel32; push esi; xchg eax,
// edi; call [ebx+disp8].
std::optional<size_t> FindImportLoop(ByteView entryCode);

// The RVA the import loop's jz leads to: the program's own entry point.
std::optional<uint32_t> ImportLoopTarget(const LzmaStubContext& stub, size_t loopOffset);

struct LzmaStubRecognition {
  size_t variant = 0;  // row of LzmaStubVariantTable
  LzmaStubParams params;
};

// Confirms the stub in the copy, tells its variant and reads and checks its
// parameters against the image. Only the matched row's parameter routine runs.
Result<LzmaStubRecognition, LzmaStubError> RecognizeLzmaStub(ByteView image, const LzmaStubContext& stub);

}  // namespace tk
