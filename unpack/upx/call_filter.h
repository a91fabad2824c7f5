// Undoing the packer's call-target filter: before compressing, the packer may
// rewrite the 32-bit operands of call and jump instructions (0xE8, 0xE9) into
// absolute targets (with or without a marker byte); its stub turns them back
// at run time with a loop whose shape and count are visible in the stub.
#pragma once

#include "unpack/upx/upx_context.h"

namespace tk::upx {

// Finds the filter loop in the stub and restores the operands it would
// restore; without a filter loop the image stays unchanged. Fails when the
// scan touches a position outside the image, or when the stub tests for call
// opcodes in a loop of a shape it does not know.
UpxStatus ReverseCallFilter(UpxContext& context, const UpxStubState& stub);

}  // namespace tk::upx
