// The PE header fields the FSG-family unpacker reads and rewrites, and the
// steps that find them in the current buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "unpack/fsg/fsg_context.h"

namespace tk::fsg::pe {

constexpr size_t kDosHeaderSize = 64;
constexpr size_t kLfanewOffset = 0x3C;
// Signature, file header and a 224-byte optional header.
constexpr size_t kNtHeadersSize = 248;
constexpr size_t kSectionHeaderSize = 40;
constexpr uint16_t kMzSignature = 0x5A4D;
constexpr uint32_t kPeSignature = 0x4550;

// File header fields, from the file header.
constexpr size_t kNumberOfSections = 2;
constexpr size_t kSizeOfOptionalHeader = 16;
// Optional header fields, from the optional header.
constexpr size_t kAddressOfEntryPoint = 16;
constexpr size_t kImageBase = 28;
constexpr size_t kSectionAlignment = 32;
constexpr size_t kFileAlignment = 36;
constexpr size_t kSizeOfImage = 56;
constexpr size_t kSizeOfHeaders = 60;
constexpr size_t kImportDirectoryRva = 104;  // data directory entry 1
constexpr size_t kImportDirectorySize = 108;
// Section header fields.
constexpr size_t kSectionName = 0;
constexpr size_t kVirtualSize = 8;
constexpr size_t kVirtualAddress = 12;
constexpr size_t kSizeOfRawData = 16;
constexpr size_t kPointerToRawData = 20;
constexpr size_t kCharacteristics = 36;

}  // namespace tk::fsg::pe

namespace tk::fsg {

// Tests the DOS header and the 248 NT header bytes inside ctx.buffer and sets
// ctx.pe from them.
FsgStatus LocatePeHeaders(FsgContext& ctx);

// Header fields inside the 248 bytes LocatePeHeaders tested; valid only after
// it succeeded on the current buffer.
uint16_t FileHeaderU16(const FsgContext& ctx, size_t field);
uint32_t OptionalHeaderU32(const FsgContext& ctx, size_t field);
void SetOptionalHeaderU32(FsgContext& ctx, size_t field, uint32_t value);

// The offset of the section header with the greatest VirtualAddress (the
// earlier one on a tie); with no sections, the first header slot. Every header
// read is tested to lie inside the buffer.
FsgResult<size_t> FindHighestSection(const FsgContext& ctx);

}  // namespace tk::fsg
