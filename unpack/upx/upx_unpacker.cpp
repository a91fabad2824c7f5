// The UPX-family unpacker entry: reads the input, unpacks it in memory and
// writes the unpacked file.
#include "unpack/upx/upx_unpacker.h"

#include <cstdint>
#include <new>

#include "platform/file_system.h"
#include "unpack/invalid_pe_notice.h"
#include "unpack/upx/upx_output.h"
#include "unpack/upx/upx_pipeline.h"

namespace tk {
namespace {

// The file length is a signed 32-bit quantity in the layout computations.
constexpr uint64_t kMaxInputSize = INT32_MAX;

int UnpackUpxFile(platform::FileSystem& files, const char* inputPath, const char* outputPath) {
  auto unpacked = [&]() -> Result<upx::UpxUnpacked, upx::UpxError> {
    const auto input = platform::ReadWholeFile(files, inputPath, kMaxInputSize);
    if (!input) return upx::Fail(upx::UpxError::kNotPe, "read input");
    return upx::UnpackUpxImage(ByteView(*input));
  }();
  if (!unpacked) {
    if (unpacked.error().code == upx::UpxError::kNegativeOverlay) ReportInvalidPeFile();
    return 0;
  }
  return upx::WriteUnpackedFile(files, unpacked->context, outputPath) ? 1 : 0;
}

}  // namespace

int UnpackUpx(platform::FileSystem& files, const char* inputPath, const char* outputPath) {
  if (inputPath == nullptr || outputPath == nullptr) return 0;
  // A file whose unpacking needs more memory than there is fails like any
  // other unpacking; the buffers made so far are released on the way out.
  try {
    return UnpackUpxFile(files, inputPath, outputPath);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

}  // namespace tk
