// Rebuilding the import table: the packer replaces it with a compact list
// that its stub walks at run time; this reads the list out of the unpacked
// image, fills the import address tables as an unloaded file has them, and
// appends a section "Myidata" with a standard import directory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "unpack/upx/upx_context.h"

namespace tk::upx {

// Function entries taken over the whole list. A real program imports a few
// thousand functions at most; a 1 KiB file can decompress to tens of millions
// of three-byte ordinal entries, each of which costs a record (about 48 bytes)
// here, so the walk stops at this count: about 6 MiB of records.
inline constexpr uint64_t kMaxImportEntries = uint64_t{1} << 17;

struct PackedImportFunction {
  std::optional<std::string> name;  // by name (without its NUL); nothing for an ordinal import
  uint32_t ordinalValue = 0;        // 0x80000000 + ordinal; 0 for a by-name import
};

struct PackedImportLibrary {
  ImageOffset name = 0;     // the library name inside the image (not copied)
  uint32_t nameLength = 0;  // including the NUL; 0 marks the empty entry that ends the list
  uint32_t iatRva = 0;
  std::vector<PackedImportFunction> functions;
};

struct PackedImportList {
  uint32_t count = 0;      // libraries + the empty last entry
  uint64_t totalSize = 0;  // the section's bytes before rounding to a page
  uint64_t entryCount = 0;  // function entries over all libraries
  std::vector<PackedImportLibrary> libraries;
};

// Finds the packed import data through the stub's import loop and parses it;
// sets stub.importDataEnd just past its terminating zero.
Result<PackedImportList, UpxError> ParsePackedImports(const UpxContext& context, UpxStubState& stub);

// The "Myidata" section for `sectionRva`: descriptors, library names and
// hint/name entries, rounded up to whole pages. Stores each function's
// name reference or ordinal in the library's import address table in `image`.
Result<std::vector<uint8_t>, UpxError> BuildImportSection(const PackedImportList& list, std::span<uint8_t> image,
                                                          uint32_t sectionRva);

// Parses, builds and appends the section at imageEnd, and points the import
// directory at it; with no library, clears the import directory instead.
UpxStatus RebuildImports(UpxContext& context, UpxStubState& stub);

}  // namespace tk::upx
