// Decoding of the PE header block and its section table entries.
#include "infect/pe_header_block.h"

#include <algorithm>
#include <array>

namespace tk {
namespace {

// Offsets inside a section table entry.
constexpr size_t kSectionName = 0;
// The four fields read here all end by offset 24, inside the 40-byte entry, so once an entry's
// size has been checked every U32At below yields a value.
constexpr size_t kSectionVirtualSize = 8;
constexpr size_t kSectionVirtualAddress = 12;
constexpr size_t kSectionRawSize = 16;
constexpr size_t kSectionRawPointer = 20;

// The MZ header bytes that hold e_lfanew.
constexpr size_t kMzHeaderRead = 64;

}  // namespace

std::optional<SectionHeader> SectionHeader::Parse(ByteView entry) {
  if (entry.size() < kSize) return std::nullopt;
  SectionHeader header;
  // All eight name bytes are copied, NUL padding included, so NameStartsWith can also match a
  // prefix that contains NUL.
  std::copy_n(entry.begin() + kSectionName, header.name.size(), header.name.begin());
  header.virtualSize = *entry.U32At(kSectionVirtualSize);
  header.virtualAddress = *entry.U32At(kSectionVirtualAddress);
  header.rawSize = *entry.U32At(kSectionRawSize);
  header.rawPointer = *entry.U32At(kSectionRawPointer);
  return header;
}

bool SectionHeader::NameStartsWith(std::string_view prefix) const {
  if (prefix.size() > name.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), name.begin(),
                    [](char c, uint8_t b) { return static_cast<uint8_t>(c) == b; });
}

// For example, an optional header of 224 bytes and 3 sections put the table at 248 to 368, which
// fits; 40 sections would end at 1848 and fail.
Result<PeHeaderBlock, PeError> PeHeaderBlock::Parse(ByteView block) {
  if (block.size() < kSize) return Error<PeError>{PeError::kTruncated, "PE header block", block.size()};
  PeHeaderBlock parsed;
  parsed.sectionCount_ = *block.U16At(kFileHeaderSectionCount);
  parsed.optionalHeaderSize_ = *block.U16At(kFileHeaderOptionalSize);
  parsed.entryPoint_ = *block.U32At(kEntryPointField);
  const size_t tableStart = kOptionalHeaderStart + parsed.optionalHeaderSize_;
  const size_t tableSize = SectionHeader::kSize * parsed.sectionCount_;
  // Limiting the view to the first kSize bytes makes a longer `block` fail just as a table past
  // 1024 bytes would.
  auto table = block.Sub(0, kSize).value().Sub(tableStart, tableSize);
  if (!table) return Error<PeError>{PeError::kSectionTableOutside, "section table", tableStart};
  parsed.sections_.reserve(parsed.sectionCount_);
  for (size_t i = 0; i < parsed.sectionCount_; ++i) {
    // Each entry lies inside `table`, so neither the Sub nor SectionHeader::Parse can come back
    // empty here.
    parsed.sections_.push_back(*SectionHeader::Parse(*table->Sub(i * SectionHeader::kSize, SectionHeader::kSize)));
  }
  return parsed;
}

Result<PeHeaderBlock, PeError> PeHeaderBlock::Read(ByteSource& source) {
  std::array<uint8_t, kMzHeaderRead> mz{};
  if (!source.ReadAt(0, mz)) return Error<PeError>{PeError::kTruncated, "MZ header", 0};
  // Read signed, an e_lfanew with its top bit set is rejected rather than taken as an offset of 2
  // GiB or more.
  const auto lfanew = static_cast<int32_t>(*ByteView(mz).U32At(kLfanewField));
  if (lfanew < 0) return Error<PeError>{PeError::kBadNewHeaderOffset, "e_lfanew", kLfanewField};
  std::array<uint8_t, kSize> block{};
  // The whole 1024 bytes must be readable, so a file that ends fewer than kSize bytes after
  // e_lfanew fails even when its section table would fit.
  if (!source.ReadAt(static_cast<uint64_t>(lfanew), block)) {
    return Error<PeError>{PeError::kTruncated, "PE header block", static_cast<uint64_t>(lfanew)};
  }
  return Parse(ByteView(block));
}

}  // namespace tk
