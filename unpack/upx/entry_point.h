// Recovering the unpacked program's entry point from the stub's final jump.
#pragma once

#include "unpack/upx/upx_context.h"

namespace tk::upx {

// Finds the stub's ending (the known shapes, tried in a fixed order, the first
// found deciding) and stores the target of its final jump as the image's
// AddressOfEntryPoint. Fails when no ending is found.
UpxStatus RecoverEntryPoint(UpxContext& context, const UpxStubState& stub);

}  // namespace tk::upx
