// The stub's endings. Each shape ends in "jmp rel32" to the program's entry
// point; the shapes are tried in order over the whole stub page, so an
// earlier shape wins even when a later one lies earlier in the stub.
#include "unpack/upx/entry_point.h"

#include <array>

#include "unpack/find_pattern.h"
#include "unpack/upx/upx_image.h"
#include "unpack/upx/upx_stub.h"

namespace tk::upx {
namespace {

struct StubEnding {
  BytePattern pattern;
  uint32_t displacement;  // offset of the jump's rel32 from the match
};

constexpr std::array<StubEnding, 5> kEndings = {{
    {CompilePattern("FF 96 XX XX XX XX 61 E9 ZD"), 8},         // call [esi+disp32]; popad; jmp
    {CompilePattern("61 C3 61 E9 ZD"), 4},                     // popad; ret; popad; jmp
    {CompilePattern("FF 96 XX XX XX XX 60 E9 ZD"), 8},         // call [esi+disp32]; pushad; jmp
    {CompilePattern("83 C7 XX EB XX 61 E9 ZD"), 7},            // add edi, imm8; jmp short; popad; jmp
    {CompilePattern("6A XX 39 C4 75 XX 83 EC XX E9 ZD"), 10},  // push imm8; cmp esp, eax; jnz; sub esp, imm8; jmp
}};

constexpr uint32_t kJumpLength = 4;

}  // namespace

UpxStatus RecoverEntryPoint(UpxContext& context, const UpxStubState& stub) {
  const auto window = EntryWindow(context, stub, kStubWindowSize);
  if (!window) return Fail(UpxError::kStubOutside, "ending window", stub.entryCode);
  for (const StubEnding& ending : kEndings) {
    const auto m = FindInWindow(ending.pattern, context, *window);
    if (!m) continue;
    const ImageOffset q = *m + ending.displacement;
    const auto displacement = ImageU32(context, q);
    if (!displacement) return Fail(UpxError::kNoEntryEnding, "final jump", q);
    SetOptionalHeaderU32(context, pe::kAddressOfEntryPoint, q + kJumpLength + *displacement);
    return Done{};
  }
  return Fail(UpxError::kNoEntryEnding, "stub ending", stub.entryCode);
}

}  // namespace tk::upx
