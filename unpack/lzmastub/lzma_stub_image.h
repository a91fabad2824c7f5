// Loading an LZMA-stub packed file as a memory image, and copying out its
// headers and stub.
#pragma once

#include <cstdint>
#include <vector>

#include "common/byte_view.h"
#include "common/result.h"
#include "platform/file_system.h"
#include "unpack/lzmastub/lzma_stub_context.h"
#include "unpack/lzmastub/lzma_stub_error.h"

namespace tk {

// The largest SizeOfImage this unpacker accepts (16 MiB).
inline constexpr uint32_t kMaxLzmaStubImageSize = 0x1000000;

struct LzmaStubImage {
  std::vector<uint8_t> bytes;  // SizeOfImage bytes
  uint32_t lfanew = 0;         // offset of the NT headers
};

// Lays the file out as the packed program's memory image: the whole file
// flat from offset 0, then the raw data of each section at its virtual
// address when it ends before the image's end (other sections are left as
// the flat copy has them; a short read keeps what was there). The headers
// must lie in the first 1024 bytes.
Result<LzmaStubImage, LzmaStubError> LoadLzmaStubImage(platform::File& file);

// Copies the 1024 image bytes at the NT headers and at the entry point, each
// of which must be followed by more image bytes.
Result<LzmaStubContext, LzmaStubError> CopyLzmaStubCode(ByteView image, uint32_t lfanew);

}  // namespace tk
