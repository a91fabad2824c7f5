// Read buffers on Windows: plain heap memory (large pages there need a
// privilege that a scanner has no business asking for).
#include <cstdlib>

#include "platform/read_buffer.h"

namespace tk::platform {

size_t ReadBufferGranule() { return 4096; }

ReadBuffer AllocateReadBuffer(size_t size) {
  if (size == 0) return nullptr;
  return ReadBuffer(static_cast<uint8_t*>(std::malloc(size)));
}

}  // namespace tk::platform
