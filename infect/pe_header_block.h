// The fixed-size block of PE header bytes that the image splitter and the
// layout tests read at the new-header offset (e_lfanew): file header fields
// and a section table that must lie wholly inside the block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/byte_view.h"
#include "common/result.h"
#include "infect/byte_source.h"

namespace tk {

enum class PeError {
  kTruncated,           // fewer bytes than the header needs
  kNoMzSignature,       // the file does not start with "MZ"
  kBadNewHeaderOffset,  // e_lfanew is negative or points outside the file
  kNoPeSignature,       // no "PE\0\0" at e_lfanew
  kBadOptionalHeader,   // unknown optional-header magic or a size too small for it
  kSectionTableOutside, // the section table does not fit where it must lie
};

// The fields of one 40-byte section table entry that the engine uses.
struct SectionHeader {
  static constexpr size_t kSize = 40;
  std::array<uint8_t, 8> name{};  // NUL-padded, not necessarily NUL-terminated
  uint32_t virtualSize = 0;
  uint32_t virtualAddress = 0;
  uint32_t rawSize = 0;
  uint32_t rawPointer = 0;

  // The entry at the start of `entry` (at least kSize bytes), or nothing.
  static std::optional<SectionHeader> Parse(ByteView entry);
  // True when the name starts with `prefix` (compared byte for byte).
  bool NameStartsWith(std::string_view prefix) const;
};

// Offsets inside the PE headers, from the "PE\0\0" signature.
inline constexpr size_t kFileHeaderSectionCount = 6;      // u16
inline constexpr size_t kFileHeaderOptionalSize = 20;     // u16
inline constexpr size_t kOptionalHeaderStart = 24;        // 4 signature + 20 file header
inline constexpr size_t kEntryPointField = 40;            // u32, optional header + 16
inline constexpr size_t kLfanewField = 0x3C;              // i32 in the MZ header

class PeHeaderBlock {
 public:
  static constexpr size_t kSize = 1024;

  // Parses the kSize bytes read at e_lfanew. The signature is not checked
  // (callers that need it test it themselves); fails when fewer than kSize
  // bytes are given or 24 + optional-header size + 40 x section count
  // exceeds kSize.
  static Result<PeHeaderBlock, PeError> Parse(ByteView block);

  // Reads the block of a whole file: the signed e_lfanew from the first 64
  // bytes, then kSize bytes there. Fails when either read comes up short.
  static Result<PeHeaderBlock, PeError> Read(ByteSource& source);

  uint16_t sectionCount() const { return sectionCount_; }
  uint16_t optionalHeaderSize() const { return optionalHeaderSize_; }
  uint32_t entryPoint() const { return entryPoint_; }
  const std::vector<SectionHeader>& sections() const { return sections_; }

 private:
  PeHeaderBlock() = default;

  uint16_t sectionCount_ = 0;
  uint16_t optionalHeaderSize_ = 0;
  uint32_t entryPoint_ = 0;
  std::vector<SectionHeader> sections_;
};

}  // namespace tk
