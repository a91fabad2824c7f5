// The working records of one FSG-family unpacking and the result type its
// steps share. Everything here lives for one call; nothing is process-wide.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "common/result.h"
#include "unpack/unpacker.h"

namespace tk::fsg {

enum class FsgError {
  kNotPe,               // no "MZ"/"PE" headers inside the buffer
  kNegativeOverlay,     // the highest section's raw data ends past the file's end
  kBadLayout,           // a section or header range outside the input or image
  kImageTooLarge,       // the declared image is larger than kMaxImageSize
  kUnrecognised,        // no loader pattern at the entry point
  kBadLoaderData,       // loader data or the entry jump outside the image
  kDestinationList,     // a destination list without its end mark in time
  kBadStream,           // a compressed stream that leaves the image
  kNoImportData,        // the loader names no import data
  kBadImportData,       // import data that leaves the image or overflows
  kEmptyOutput,
};

using FsgFailure = Error<FsgError>;
template <typename T>
using FsgResult = Result<T, FsgError>;
// The result of a step that yields nothing but success.
using FsgStatus = Result<std::monostate, FsgError>;

inline FsgStatus FsgOk() { return std::monostate{}; }
inline FsgFailure FsgFail(FsgError code, const char* where, uint64_t offset = 0) {
  return FsgFailure{code, where, offset};
}

// True when [offset, offset + length) lies inside `size` bytes. For offsets
// taken from the file plus a constant, and sizes declared by it: formed in 64
// bits, they are neither cut nor wrap on a 32-bit host the way size_t would.
constexpr bool FitsWide(uint64_t size, uint64_t offset, uint64_t length) {
  return offset <= size && length <= size - offset;
}

// The memory image is allocated zeroed at its declared size, and hostile
// headers can declare up to 4 GiB. Real programs of this family are a few MiB
// unpacked; beyond this we decline rather than commit gigabytes per file.
constexpr uint32_t kMaxImageSize = kMaxUnpackedImageSize;

// Header offsets inside the current buffer (the input, then the image).
struct PeLayout {
  size_t ntHeaders = 0;       // the "PE\0\0" signature
  size_t fileHeader = 0;      // ntHeaders + 4
  size_t optionalHeader = 0;  // ntHeaders + 24
  size_t sectionTable = 0;    // optionalHeader + SizeOfOptionalHeader
};

struct FsgContext {
  // The input file at first, then the memory image. Every range taken from
  // its bytes is tested against this buffer: it is the one region.
  std::vector<uint8_t> buffer;
  PeLayout pe;
  std::vector<uint8_t> overlay;  // the input's bytes after the highest section's raw data
};

// Facts read from the loader at the entry point. Positions are offsets into
// the memory image (equal to RVAs).
struct FsgStubState {
  // Loader variants, named after the packer versions that introduced them.
  static constexpr int kVariant133 = 133;
  static constexpr int kVariant200 = 200;
  static constexpr int kVariant131 = 131;
  // The loader keeps room for sixteen destinations and fills at most fifteen;
  // the list reader tests the limit before it stores an entry.
  static constexpr size_t kMaxDestinations = 15;
  static constexpr size_t kDestinationRoom = 16;

  int variant = 0;
  uint32_t entryCode = 0;
  uint32_t entryPointRva = 0;  // the packed program's own entry point
  std::array<uint32_t, kDestinationRoom> destinations{};
  size_t destinationCount = 0;
  uint32_t source = 0;                 // the first compressed stream
  std::optional<uint32_t> importData;  // the loader's own import list
  std::vector<uint8_t> importSection;  // the rebuilt "Myidata" section
};

}  // namespace tk::fsg
