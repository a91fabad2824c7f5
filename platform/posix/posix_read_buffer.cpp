// Read buffers on POSIX systems: large ones aligned to the transparent
// huge-page size and advised to use huge pages where the kernel has them.
#include <sys/mman.h>

#include <cstdlib>

#include "platform/read_buffer.h"

namespace tk::platform {
namespace {

constexpr size_t kLargePage = 2u << 20;  // x86-64 and most arm64 kernels
#ifdef MADV_HUGEPAGE
constexpr size_t kGranule = kLargePage;
#else
constexpr size_t kGranule = 4096;  // no huge pages to ask for
#endif

}  // namespace

size_t ReadBufferGranule() { return kGranule; }

ReadBuffer AllocateReadBuffer(size_t size) {
  if (size == 0) return nullptr;
  if (size < kLargePage) return ReadBuffer(static_cast<uint8_t*>(std::malloc(size)));
  void* memory = nullptr;
  if (posix_memalign(&memory, kLargePage, size) != 0) return nullptr;
#ifdef MADV_HUGEPAGE
  // Only advice: where huge pages are off or none are free, small pages
  // back the buffer as they would anyway.
  madvise(memory, size - size % kLargePage, MADV_HUGEPAGE);
#endif
  return ReadBuffer(static_cast<uint8_t*>(memory));
}

}  // namespace tk::platform
