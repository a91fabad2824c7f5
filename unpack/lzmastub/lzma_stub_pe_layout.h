// Where the LZMA-stub image loader finds what it reads in a PE file: the
// header block it reads first and the fields it takes from it. Shared by the
// loader and by the probe that makes the loader's checks on bytes in place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tk::lzma_stub_pe {

// The loader reads its headers from the first 1024 bytes.
constexpr size_t kHeaderReadSize = 1024;
constexpr uint16_t kMzSignature = 0x5A4D;
constexpr uint32_t kPeSignature = 0x4550;
constexpr size_t kLfanewField = 0x3C;
constexpr int32_t kMaxLfanew = 512;

// Offsets from the PE signature.
constexpr size_t kNumberOfSectionsField = 6;
constexpr size_t kSizeOfOptionalHeaderField = 20;
constexpr size_t kOptionalHeaderOffset = 24;
constexpr size_t kEntryPointField = 0x28;
constexpr size_t kImageBaseField = 0x34;
constexpr size_t kSizeOfImageField = 0x50;

// A section header and the offsets of its fields.
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kSectionVirtualAddress = 12;
constexpr size_t kSectionSizeOfRawData = 16;
constexpr size_t kSectionPointerToRawData = 20;

}  // namespace tk::lzma_stub_pe
