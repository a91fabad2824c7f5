// Reading and validating the headers of a whole PE file.
#include "infect/pe_image.h"

#include <array>
#include <string_view>

namespace tk {
namespace {

constexpr size_t kMzHeaderSize = 64;
constexpr uint8_t kMz[2] = {'M', 'Z'};
constexpr uint8_t kPe[4] = {'P', 'E', 0, 0};

// Optional header fields, from its start.
constexpr size_t kMagic = 0;
constexpr size_t kEntryPoint = 16;
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
// PE32+ drops BaseOfData and widens ImageBase and the four stack and heap sizes to 8 bytes, moving
// NumberOfRvaAndSizes 16 bytes further in.
constexpr size_t kPe32DirectoryCount = 92;      // NumberOfRvaAndSizes
constexpr size_t kPe32PlusDirectoryCount = 108;
constexpr size_t kDirectoryEntrySize = 8;

Error<PeError> Fail(PeError code, const char* where, uint64_t offset) { return {code, where, offset}; }

}  // namespace

Result<PeImage, PeError> PeImage::Read(ByteSource& source) {
  std::array<uint8_t, kMzHeaderSize> mz{};
  if (!source.ReadAt(0, mz)) return Fail(PeError::kTruncated, "MZ header", 0);
  const ByteView mzView(mz);
  if (!mzView.EqualsAt(0, kMz)) return Fail(PeError::kNoMzSignature, "MZ header", 0);
  const auto lfanew = static_cast<int32_t>(*mzView.U32At(kLfanewField));
  if (lfanew < 0) return Fail(PeError::kBadNewHeaderOffset, "e_lfanew", kLfanewField);
  const auto ntOffset = static_cast<uint64_t>(lfanew);

  std::array<uint8_t, kOptionalHeaderStart> nt{};
  // A file too short to hold the signature and file header at e_lfanew is reported as a bad
  // offset, not as truncated.
  if (!source.ReadAt(ntOffset, nt)) return Fail(PeError::kBadNewHeaderOffset, "file header", ntOffset);
  const ByteView ntView(nt);
  if (!ntView.EqualsAt(0, kPe)) return Fail(PeError::kNoPeSignature, "PE signature", ntOffset);
  const uint16_t sectionCount = *ntView.U16At(kFileHeaderSectionCount);
  const uint16_t optionalSize = *ntView.U16At(kFileHeaderOptionalSize);

  const uint64_t optionalOffset = ntOffset + kOptionalHeaderStart;
  auto optional = source.ReadVector(optionalOffset, optionalSize);
  if (!optional) return Fail(PeError::kTruncated, "optional header", optionalOffset);
  const ByteView opt(optional->data(), optional->size());
  // An optional header shorter than two bytes gives no magic, matches neither value and fails as a
  // bad optional header.
  const auto magic = opt.U16At(kMagic);
  size_t countField = 0;
  if (magic == kPe32Magic) {
    countField = kPe32DirectoryCount;
  } else if (magic == kPe32PlusMagic) {
    countField = kPe32PlusDirectoryCount;
  } else {
    return Fail(PeError::kBadOptionalHeader, "optional header magic", optionalOffset);
  }
  const auto entryPoint = opt.U32At(kEntryPoint);
  // Missing when the declared optional-header size is under 20 bytes.
  if (!entryPoint) return Fail(PeError::kBadOptionalHeader, "entry point", optionalOffset);

  PeImage image;
  image.entryPoint_ = *entryPoint;
  // Directories beyond the declared count or the optional header's size do
  // not exist; a count larger than the header can hold is tolerated.
  if (auto declared = opt.U32At(countField)) {
    // The entries start right after the count field. For PE32 the count is at 92, entry 0 is at 96
    // and the resource entry (index 2) is at 112.
    const size_t first = countField + 4;
    // The declared count can be anything up to 2^32 - 1; the break at the first entry that does
    // not fit keeps the list within the optional header's bytes.
    for (size_t i = 0; i < *declared; ++i) {
      auto entry = opt.Sub(first + i * kDirectoryEntrySize, kDirectoryEntrySize);
      if (!entry) break;
      image.directories_.push_back({*entry->U32At(0), *entry->U32At(4)});
    }
  }

  // The table follows the optional header at its declared size, not at the size its magic implies.
  const uint64_t tableOffset = optionalOffset + optionalSize;
  // All sectionCount entries must be present in the file, or the whole read fails.
  auto table = source.ReadVector(tableOffset, uint64_t{SectionHeader::kSize} * sectionCount);
  if (!table) return Fail(PeError::kSectionTableOutside, "section table", tableOffset);
  const ByteView tableView(table->data(), table->size());
  image.sections_.reserve(sectionCount);
  for (size_t i = 0; i < sectionCount; ++i) {
    image.sections_.push_back(*SectionHeader::Parse(*tableView.Sub(i * SectionHeader::kSize, SectionHeader::kSize)));
  }
  return image;
}

std::optional<DataDirectory> PeImage::Directory(size_t index) const {
  if (index >= directories_.size()) return std::nullopt;
  return directories_[index];
}

// With a section at virtual address 0x1000, raw size 0x200 and raw pointer 0x400, rva 0x1080 gives
// offset 0x480 and length 0x180. An rva past the raw size but inside the virtual size maps to
// nothing.
std::optional<FileSpan> PeImage::SpanFrom(uint32_t rva) const {
  for (const SectionHeader& section : sections_) {
    // A section with no raw data never holds an rva, even when its virtual range covers it.
    if (section.rawSize == 0) continue;
    const uint64_t start = section.virtualAddress;
    // Testing rva < start first keeps the subtraction from wrapping.
    if (rva < start || rva - start >= section.rawSize) continue;
    const uint64_t into = rva - start;
    return FileSpan{uint64_t{section.rawPointer} + into, section.rawSize - into};
  }
  return std::nullopt;
}

}  // namespace tk
