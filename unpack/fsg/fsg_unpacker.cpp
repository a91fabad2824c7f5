// The FSG-family unpacking pipeline: lay the packed file out as a memory
// image, read the loader, unpack its streams, rebuild the imports, rewrite
// the headers, and write the image with the overlay behind it.
#include "unpack/fsg/fsg_unpacker.h"

#include <cstring>
#include <new>
#include <optional>

#include "platform/file_system.h"
#include "unpack/fsg/fsg_image.h"
#include "unpack/fsg/fsg_imports.h"
#include "unpack/fsg/fsg_pe.h"
#include "unpack/fsg/fsg_stub.h"

namespace tk {
namespace fsg {
namespace {

// Lengths and offsets of the input are signed 32-bit values in the format's
// arithmetic, so larger files are not taken.
constexpr uint64_t kMaxInputSize = INT32_MAX;

}  // namespace

FsgResult<std::vector<uint8_t>> UnpackFsgBuffer(std::vector<uint8_t> input) {
  if (input.size() > kMaxInputSize) return FsgFail(FsgError::kNotPe, "input size", input.size());
  FsgContext ctx;
  ctx.buffer = std::move(input);
  if (auto step = LocatePeHeaders(ctx); !step) return step.error();
  if (auto step = SaveOverlay(ctx); !step) return step.error();
  auto image = BuildFsgImage(ctx);
  if (!image) return image.error();
  ctx.buffer = std::move(*image);
  if (auto step = LocatePeHeaders(ctx); !step) return step.error();

  auto stub = RecognizeFsgStub(ctx);
  if (!stub) return stub.error();
  if (auto step = DecompressFsgStreams(ctx, *stub); !step) return step.error();
  if (auto step = RebuildFsgImports(ctx, *stub); !step) return step.error();
  if (auto step = FixFsgHeaders(ctx, *stub); !step) return step.error();
  if (auto step = AppendImportSection(ctx, *stub); !step) return step.error();
  return JoinImageAndOverlay(ctx);
}

}  // namespace fsg

int UnpackFsg(platform::FileSystem& files, const char* inputPath, const char* outputPath) {
  if (inputPath == nullptr || outputPath == nullptr) return 0;
  const std::string_view input(inputPath);
  const std::string_view output(outputPath);
  if (input.size() > fsg::kMaxPathLength || output.size() > fsg::kMaxPathLength) return 0;
  // A file whose unpacking needs more memory than there is fails like any
  // other unpacking; the buffers made so far are released on the way out.
  std::optional<std::vector<uint8_t>> unpacked;
  try {
    auto bytes = platform::ReadWholeFile(files, input, fsg::kMaxInputSize);
    if (!bytes) return 0;
    auto image = fsg::UnpackFsgBuffer(std::move(*bytes));
    if (!image) return 0;
    unpacked = std::move(*image);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  // An older, longer file at the output path is replaced whole, never left
  // with its tail behind the new image.
  return platform::WriteWholeFile(files, output, *unpacked) ? 1 : 0;
}

}  // namespace tk
