// The unpacked file's layout and its writing.
#include "unpack/upx/upx_output.h"

#include "platform/file_system.h"
#include "unpack/upx/upx_image.h"

namespace tk::upx {

std::array<ByteView, 4> PrepareUnpackedFile(UpxContext& context) {
  SetOptionalHeaderU32(context, pe::kFileAlignment, pe::kPageSize);
  SetOptionalHeaderU32(context, pe::kSizeOfHeaders, pe::kPageSize);
  // The image buffer holds exactly the imageSize bytes the input declared;
  // SizeOfImage in the headers has grown by the appended sections.
  return {context.ImageView(), ByteView(context.importSection), ByteView(context.relocSection),
          ByteView(context.overlay)};
}

std::vector<uint8_t> UnpackedFileBytes(UpxContext& context) {
  std::vector<uint8_t> bytes;
  for (const ByteView piece : PrepareUnpackedFile(context)) bytes.insert(bytes.end(), piece.begin(), piece.end());
  return bytes;
}

UpxStatus WriteUnpackedFile(platform::FileSystem& files, UpxContext& context, std::string_view outputPath) {
  const auto pieces = PrepareUnpackedFile(context);
  // Truncating: the result must not depend on what an earlier file left there.
  auto file = files.Open(outputPath, platform::OpenMode::kWriteTruncate);
  if (!file) return Fail(UpxError::kWriteFailed, "open output");
  for (const ByteView piece : pieces) {
    if (piece.empty()) continue;
    if (file->Write(piece.span()) != piece.size()) {
      file.reset();
      files.Remove(outputPath);
      return Fail(UpxError::kWriteFailed, "write output", piece.size());
    }
  }
  return Done{};
}

}  // namespace tk::upx
