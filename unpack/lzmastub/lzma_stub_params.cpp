// Checks of the parameters an LZMA stub yields.
#include "unpack/lzmastub/lzma_stub_params.h"

namespace tk {

bool CheckLzmaStubParams(const LzmaStubParams& params, uint64_t imageSize) {
  const uint64_t n = imageSize;
  if (params.entryRva >= n) return false;
  if (params.sourceRva < 2 || params.sourceRva >= n) return false;
  if (params.destRva >= n || params.destSize >= n) return false;
  if (uint64_t{params.destRva} + params.destSize >= n) return false;
  return params.callCount < params.destSize / 5;
}

}  // namespace tk
