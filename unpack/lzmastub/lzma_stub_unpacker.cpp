// The LZMA-stub unpacker: load, recognise, decode, restore, write.
#include "unpack/lzmastub/lzma_stub_unpacker.h"

#include <new>
#include <span>

#include "platform/file_system.h"
#include "unpack/lzmastub/lzma_decoder.h"
#include "unpack/lzmastub/lzma_stub_image.h"
#include "unpack/lzmastub/lzma_stub_variants.h"

namespace tk {
namespace {

constexpr size_t kEntryPointField = 0x28;  // from the PE signature

}  // namespace

Result<LzmaStubRecognition, LzmaStubError> UnpackLzmaStubImage(std::vector<uint8_t>& image, uint32_t lfanew) {
  const ByteView view(image.data(), image.size());
  const Result<LzmaStubContext, LzmaStubError> stub = CopyLzmaStubCode(view, lfanew);
  if (!stub) return stub.error();
  Result<LzmaStubRecognition, LzmaStubError> found = RecognizeLzmaStub(view, *stub);
  if (!found) return found;

  // The checks passed: the source, the destination and the header field all
  // lie inside the image.
  const LzmaStubParams& p = found->params;
  const std::span<uint8_t> bytes(image);
  DecodeLzmaStream(bytes, p.sourceRva, bytes.size() - p.sourceRva, p.destRva, p.destSize, p.lc);
  LzmaStubVariantTable[found->variant].restoreCalls(bytes.subspan(p.destRva, p.destSize), p);
  PutU32(bytes, size_t{lfanew} + kEntryPointField, p.entryRva);
  return found;
}

Result<LzmaStubRecognition, LzmaStubError> UnpackLzmaStubFile(platform::FileSystem& files, const char* inputPath,
                                                              const char* outputPath) {
  if (inputPath == nullptr || outputPath == nullptr) return Error<LzmaStubError>{LzmaStubError::kUnreadable, "path"};
  Result<LzmaStubImage, LzmaStubError> loaded = [&]() -> Result<LzmaStubImage, LzmaStubError> {
    std::unique_ptr<platform::File> input = files.Open(inputPath, platform::OpenMode::kRead);
    if (!input) return Error<LzmaStubError>{LzmaStubError::kUnreadable, "open"};
    return LoadLzmaStubImage(*input);
  }();
  if (!loaded) return loaded.error();

  Result<LzmaStubRecognition, LzmaStubError> found = UnpackLzmaStubImage(loaded->bytes, loaded->lfanew);
  if (!found) return found;

  std::unique_ptr<platform::File> output = files.Open(outputPath, platform::OpenMode::kWriteTruncate);
  if (!output) return Error<LzmaStubError>{LzmaStubError::kOutputFailed, "create output"};
  const size_t written = output->Write(loaded->bytes);
  output.reset();
  if (written != loaded->bytes.size()) {
    // A cut image would be matched as if it were the program; leave no file,
    // so the caller falls back to its own copy of the input.
    files.Remove(outputPath);
    return Error<LzmaStubError>{LzmaStubError::kOutputFailed, "write output", written};
  }
  return found;
}

int UnpackLzmaStub(platform::FileSystem& files, const char* inputPath, const char* outputPath) {
  // A file whose unpacking needs more memory than there is fails like any
  // other unpacking; the buffers made so far are released on the way out.
  try {
    return UnpackLzmaStubFile(files, inputPath, outputPath) ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

}  // namespace tk
