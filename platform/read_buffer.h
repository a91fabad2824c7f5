// Memory to read whole files into, from a program that reads many.
//
// Every page of fresh memory costs a page fault when it is first written,
// and on some machines (virtual ones above all) the faults, not the copy
// from the file cache, are most of the cost of reading into a new buffer.
// Where the system can back memory with large pages (Linux), buffers of a
// large-page size and more are aligned to it and asked to be so backed: one
// fault then stands for 512 small ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace tk::platform {

struct ReadBufferFree {
  void operator()(uint8_t* bytes) const { std::free(bytes); }
};
using ReadBuffer = std::unique_ptr<uint8_t[], ReadBufferFree>;

// The size a growing buffer is best rounded up to: the large-page size where
// there are large pages, else one small page.
size_t ReadBufferGranule();

// `size` bytes, not initialised; null when they cannot be had (or size is 0).
ReadBuffer AllocateReadBuffer(size_t size);

}  // namespace tk::platform
