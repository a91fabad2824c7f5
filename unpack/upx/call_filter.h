// Undoing the packer's call-target filter: before compressing, the packer may
// rewrite the 32-bit operands of call and jump instructions (0xE8, 0xE9) into
// a marker byte and a big-endian absolute target; its stub turns them back at
// run time with a loop whose count and marker are visible in the stub.
#pragma once

#include "unpack/upx/upx_context.h"

namespace tk::upx {

// Finds the filter loop in the stub and restores the operands it would
// restore; without a filter loop the image stays unchanged. Fails when the
// scan touches a position outside the image.
UpxStatus ReverseCallFilter(UpxContext& context, const UpxStubState& stub);

}  // namespace tk::upx
