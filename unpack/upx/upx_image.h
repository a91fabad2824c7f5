// The memory image of a packed file: the PE headers it is read through, the
// image built from the file's sections, and the section table rewrite that
// makes every section's file offset equal its RVA.
#pragma once

#include <cstdint>
#include <optional>

#include "common/byte_view.h"
#include "unpack/upx/upx_context.h"

namespace tk::upx {

// Offsets of the PE fields this unpacker reads and writes.
namespace pe {
inline constexpr uint32_t kDosHeaderSize = 64;
inline constexpr uint32_t kLfanewField = 0x3C;
inline constexpr uint16_t kDosMagic = 0x5A4D;     // "MZ"
inline constexpr uint32_t kPeSignature = 0x4550;  // "PE\0\0"
// Signature, file header and a 224-byte optional header.
inline constexpr uint32_t kNtHeadersSize = 248;
inline constexpr uint32_t kFileHeaderOffset = 4;
inline constexpr uint32_t kOptionalHeaderOffset = 24;
// File header fields.
inline constexpr uint32_t kNumberOfSections = 2;
inline constexpr uint32_t kSizeOfOptionalHeader = 16;
// Optional header fields.
inline constexpr uint32_t kAddressOfEntryPoint = 16;
inline constexpr uint32_t kImageBase = 28;
inline constexpr uint32_t kFileAlignment = 36;
inline constexpr uint32_t kSizeOfImage = 56;
inline constexpr uint32_t kSizeOfHeaders = 60;
inline constexpr uint32_t kDataDirectories = 96;
inline constexpr uint32_t kImportDirectory = 1;
inline constexpr uint32_t kRelocDirectory = 5;
// Section header fields.
inline constexpr uint32_t kSectionHeaderSize = 40;
inline constexpr uint32_t kVirtualSize = 8;
inline constexpr uint32_t kVirtualAddress = 12;
inline constexpr uint32_t kSizeOfRawData = 16;
inline constexpr uint32_t kPointerToRawData = 20;
inline constexpr uint32_t kCharacteristics = 36;
inline constexpr uint32_t kPageSize = 0x1000;
}  // namespace pe

struct SectionHeader {
  uint32_t virtualSize = 0;
  uint32_t virtualAddress = 0;
  uint32_t sizeOfRawData = 0;
  uint32_t pointerToRawData = 0;
};

// The section header at `offset`; nothing unless its 40 bytes lie in `buffer`.
std::optional<SectionHeader> ReadSectionHeader(ByteView buffer, uint64_t offset);

// Fields of the image's headers. The context's NT headers (248 bytes) were
// tested to lie in the image when it was built, so these cannot fail.
uint32_t OptionalHeaderU32(const UpxContext& context, uint32_t field);
void SetOptionalHeaderU32(UpxContext& context, uint32_t field, uint32_t value);
uint16_t NumberOfSections(const UpxContext& context);
void SetNumberOfSections(UpxContext& context, uint16_t count);
void SetDataDirectory(UpxContext& context, uint32_t index, uint32_t rva, uint32_t size);

// Reads the input as a 32-bit PE file and lays it out as its memory image:
// headers, every section's raw data at its RVA, and the overlay kept aside.
// The context comes back pointed at the image.
Result<UpxContext, UpxError> BuildMemoryImage(ByteView input);

// Sets every section's PointerToRawData to its VirtualAddress and its
// SizeOfRawData to its VirtualSize, so the written image is its own file.
UpxStatus RewriteSectionTable(UpxContext& context);

// Places a new section header after the last one and accounts for the
// section at imageEnd: name, sizes, characteristics, NumberOfSections and
// SizeOfImage. Fails when the header does not lie in the image.
UpxStatus AppendSectionHeader(UpxContext& context, const char (&name)[8], uint32_t size, uint32_t characteristics);

}  // namespace tk::upx
