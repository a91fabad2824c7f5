// The working records of one UPX-family unpacking: the memory image with its
// checked region, the facts read from the packer's stub, and the buffers that
// are written out at the end. Everything lives for one call; nothing is shared.
//
// Positions inside the image are 32-bit offsets from its first byte. The stub
// forms its addresses with 32-bit wrap-around, and so do these offsets: a
// value that a 32-bit program would place before the image wraps to a large
// offset, and the region test refuses it like any other outside position.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/byte_view.h"
#include "common/result.h"
#include "unpack/unpacker.h"

namespace tk::upx {

using ImageOffset = uint32_t;

// Why a step of the unpacking failed. Only the entry point turns these into 0.
enum class UpxError {
  kNotPe,               // no DOS header, "MZ", PE signature or section table
  kNegativeOverlay,     // the highest section's raw data ends past the end of the file
  kImageTooLarge,       // SizeOfImage beyond kMaxImageSize
  kOutOfMemory,         // an allocation failed
  kSectionOutside,      // a section's raw data lies outside the file or the image
  kHeadersOutside,      // the headers do not lie in the image
  kStubOutside,         // the stub window does not lie in the image
  kNoSourceForm,        // neither way of locating the compressed data was found
  kNoDecompressor,      // no known decompressor loop in the stub
  kBadStream,           // the compressed stream leaves the image before its end marker
  kFilterOutside,       // the call-target filter touches a position outside the image
  kUnknownFilter,       // a call-target filter loop of a shape that cannot be undone
  kNoEntryEnding,       // none of the stub endings with the jump to the program
  kNoImportData,        // the packed import data cannot be found or read
  kNoRelocData,         // the packed relocation data cannot be found, read, or is empty
  kSectionTooLarge,     // an appended section would exceed kMaxAppendedSectionSize
  kNoRoomForHeader,     // the new section header does not lie in the image
  kWriteFailed,         // the output file could not be created or written whole
};

using UpxFailure = Error<UpxError>;
struct Done {};
// The outcome of a step that yields nothing but success.
using UpxStatus = Result<Done, UpxError>;

inline UpxFailure Fail(UpxError code, const char* where, uint64_t offset = 0) { return {code, where, offset}; }

// A forged SizeOfImage must not make one small file claim gigabytes.
inline constexpr uint32_t kMaxImageSize = kMaxUnpackedImageSize;
// A packed import or relocation list can name the same long string many
// times over; the section built from it is refused beyond this size. The
// image and both sections stay within kMaxUnpackedFileSize.
inline constexpr uint64_t kMaxAppendedSectionSize = 16u << 20;
static_assert(uint64_t{kMaxImageSize} + 2 * kMaxAppendedSectionSize <= kMaxUnpackedFileSize);

// A checked region: the bytes [0, size) of one buffer.
struct CheckedRegion {
  uint64_t size = 0;
};

// True when the range [offset, offset + size) lies in the region; a range of
// size 0 is tested on its single address.
constexpr bool InRegion(uint64_t offset, uint64_t size, CheckedRegion region) {
  if (size == 0) size = 1;
  return offset <= region.size && size <= region.size - offset;
}

// A zero-filled byte buffer that leaves untouched pages unmapped: a declared
// image of many MiB costs nothing until it is written.
class ZeroedBuffer {
 public:
  ZeroedBuffer() = default;
  // Nothing when the allocation fails.
  static std::optional<ZeroedBuffer> Allocate(size_t size) {
    ZeroedBuffer buffer;
    buffer.bytes_.reset(static_cast<uint8_t*>(std::calloc(size == 0 ? 1 : size, 1)));
    if (!buffer.bytes_) return std::nullopt;
    buffer.size_ = size;
    return buffer;
  }
  std::span<uint8_t> span() { return {bytes_.get(), size_}; }
  ByteView view() const { return {bytes_.get(), size_}; }
  size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(uint8_t* bytes) const { std::free(bytes); }
  };
  std::unique_ptr<uint8_t, Free> bytes_;
  size_t size_ = 0;
};

struct UpxContext {
  CheckedRegion imageRegion;
  ZeroedBuffer image;
  // Offsets of the PE headers inside the image.
  ImageOffset ntHeaders = 0;
  ImageOffset fileHeader = 0;
  ImageOffset optionalHeader = 0;
  ImageOffset sectionTable = 0;
  uint32_t imageSize = 0;  // SizeOfImage as the input declared it: the image bytes written out
  int64_t fileSize = 0;
  std::vector<uint8_t> overlay;        // the input bytes after the highest section's raw data
  std::vector<uint8_t> importSection;  // "Myidata", when rebuilt
  std::vector<uint8_t> relocSection;   // "MyReloc", when rebuilt
  uint32_t imageEnd = 0;               // RVA at which the next appended section goes

  std::span<uint8_t> Image() { return image.span(); }
  ByteView ImageView() const { return image.view(); }
  bool InImage(uint64_t offset, uint64_t size) const { return InRegion(offset, size, imageRegion); }
};

// Which decompressor the stub carries.
enum class NrvAlgorithm { k2B, k2D, k2E };

struct UpxStubState {
  int variant = 0;  // 1 when only the alternative decompressor loop was found
  ImageOffset entryCode = 0;
  ImageOffset source = 0;
  ImageOffset destination = 0;
  std::optional<ImageOffset> importDataEnd;  // just past the packed import data
  std::optional<ImageOffset> outputEnd;      // just past the decompressed bytes (variant 1 only)
};

}  // namespace tk::upx
