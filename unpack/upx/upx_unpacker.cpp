// The UPX-family unpacker entry: reads the input, unpacks it in memory and
// writes the unpacked file.
#include "unpack/upx/upx_unpacker.h"

#include <cstdint>
#include <cstdio>

#include "platform/file_system.h"
#include "unpack/upx/upx_output.h"
#include "unpack/upx/upx_pipeline.h"

namespace tk {
namespace {

// "无效PE格式文件!!!" (invalid PE-format file) in code page 936.
constexpr char kInvalidPeText[] = "\xCE\xDE\xD0\xA7PE\xB8\xF1\xCA\xBD\xCE\xC4\xBC\xFE!!!";

// The file length is a signed 32-bit quantity in the layout computations.
constexpr uint64_t kMaxInputSize = INT32_MAX;

}  // namespace

int UnpackUpx(platform::FileSystem& files, const char* inputPath, const char* outputPath) {
  if (inputPath == nullptr || outputPath == nullptr) return 0;
  auto unpacked = [&]() -> Result<upx::UpxUnpacked, upx::UpxError> {
    const auto input = platform::ReadWholeFile(files, inputPath, kMaxInputSize);
    if (!input) return upx::Fail(upx::UpxError::kNotPe, "read input");
    return upx::UnpackUpxImage(ByteView(*input));
  }();
  if (!unpacked) {
    if (unpacked.error().code == upx::UpxError::kNegativeOverlay) std::printf("%s\n", kInvalidPeText);
    return 0;
  }
  return upx::WriteUnpackedFile(files, unpacked->context, outputPath) ? 1 : 0;
}

}  // namespace tk
