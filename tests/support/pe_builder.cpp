// A minimal PE32 writer for test fixtures.
#include "tests/support/pe_builder.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace tk::test {
namespace {

// Rounds up to a multiple of alignment: (0x1A0, 0x200) gives 0x200, and 0 stays 0.
uint32_t AlignUp(uint32_t value, uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// The fixed PE32 sizes of the file header, the optional header and one section header.
constexpr uint32_t kFileHeaderSize = 20;
constexpr uint32_t kOptionalHeaderSize = 224;
constexpr uint32_t kSectionHeaderSize = 40;

}  // namespace

// Writes the value least significant byte first. The vector grows with zeros when the offset lies
// past its end.
void Put16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value) {
  if (bytes.size() < offset + 2) bytes.resize(offset + 2);
  bytes[offset] = static_cast<uint8_t>(value);
  bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void Put32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  if (bytes.size() < offset + 4) bytes.resize(offset + 4);
  for (size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Lays out the file and the image from the current sections alone. SectionRva, SectionFileOffset
// and Build all recompute it, so the answers before Build match the built file.
PeBuilder::Layout PeBuilder::ComputeLayout() const {
  Layout layout;
  // The 4 is the PE signature. With lfanew 0x80 and one section, 0x80 + 4 + 20 + 224 + 40 = 0x1A0,
  // which pads to headers of 0x200 and a first RVA of 0x1000.
  uint32_t headersEnd = lfanew_ + 4 + kFileHeaderSize + kOptionalHeaderSize +
                        kSectionHeaderSize * static_cast<uint32_t>(sections_.size());
  layout.headersSize = AlignUp(headersEnd, kFileAlignment);
  uint32_t nextRva = AlignUp(layout.headersSize, kSectionAlignment);
  uint32_t nextRaw = layout.headersSize;
  for (const PeSection& s : sections_) {
    uint32_t rawSize = AlignUp(static_cast<uint32_t>(s.data.size()), kFileAlignment);
    // With no virtual size given, the section covers its raw size rounded to whole pages and at
    // least one page, so an empty section still takes 0x1000.
    uint32_t vsize = s.virtualSize != 0 ? s.virtualSize : std::max<uint32_t>(AlignUp(rawSize, kSectionAlignment), kSectionAlignment);
    uint32_t rva = s.virtualAddress != 0 ? s.virtualAddress : nextRva;
    layout.rva.push_back(rva);
    layout.vsize.push_back(vsize);
    // Raw data follows the headers back to back. A section with no data gets pointer 0 and does
    // not move the next one.
    layout.rawPointer.push_back(rawSize == 0 ? 0 : nextRaw);
    layout.rawSize.push_back(rawSize);
    nextRaw += rawSize;
    // Taking the maximum means an explicit address below the running end never moves later
    // sections back over earlier ones.
    nextRva = std::max(nextRva, AlignUp(rva + vsize, kSectionAlignment));
  }
  layout.imageSize = nextRva;
  return layout;
}

// Each call rebuilds the layout. at() throws std::out_of_range for an index past the sections.
uint32_t PeBuilder::SectionRva(size_t index) const { return ComputeLayout().rva.at(index); }
uint32_t PeBuilder::SectionFileOffset(size_t index) const { return ComputeLayout().rawPointer.at(index); }

std::vector<uint8_t> PeBuilder::Build() const {
  const Layout layout = ComputeLayout();
  std::vector<uint8_t> out(layout.headersSize, 0);
  out[0] = 'M';
  out[1] = 'Z';
  Put32(out, 0x3C, lfanew_);
  const size_t nt = lfanew_;
  // The PE signature, "PE" followed by two zero bytes.
  Put32(out, nt, 0x00004550);
  const size_t fh = nt + 4;
  Put16(out, fh + 0, 0x014C);  // i386
  Put16(out, fh + 2, static_cast<uint16_t>(sections_.size()));
  Put16(out, fh + 16, static_cast<uint16_t>(kOptionalHeaderSize));
  Put16(out, fh + 18, characteristics_);
  const size_t oh = fh + kFileHeaderSize;
  Put16(out, oh + 0, 0x010B);  // PE32
  uint32_t entry = entryPoint_.value_or(0);
  // A valid entry section takes precedence over EntryPoint. An index past the sections falls back
  // to EntryPoint, or 0 if none was set.
  if (entrySection_ && *entrySection_ < sections_.size()) entry = layout.rva[*entrySection_] + entryOffset_;
  Put32(out, oh + 16, entry);
  Put32(out, oh + 28, imageBase_);
  Put32(out, oh + 32, kSectionAlignment);
  Put32(out, oh + 36, kFileAlignment);
  Put16(out, oh + 40, 4);  // operating system version
  Put16(out, oh + 48, 4);  // subsystem version
  Put32(out, oh + 56, sizeOfImage_.value_or(layout.imageSize));
  Put32(out, oh + 60, layout.headersSize);
  Put16(out, oh + 68, 2);  // GUI subsystem
  // Stack reserve and commit, then heap reserve and commit, followed by 16 data directories at oh
  // + 96.
  Put32(out, oh + 72, 0x100000);
  Put32(out, oh + 76, 0x1000);
  Put32(out, oh + 80, 0x100000);
  Put32(out, oh + 84, 0x1000);
  Put32(out, oh + 92, 16);
  for (size_t i = 0; i < directories_.size(); ++i) {
    Put32(out, oh + 96 + 8 * i, directories_[i].first);
    Put32(out, oh + 100 + 8 * i, directories_[i].second);
  }
  const size_t st = oh + kOptionalHeaderSize;
  for (size_t i = 0; i < sections_.size(); ++i) {
    const PeSection& s = sections_[i];
    const size_t h = st + kSectionHeaderSize * i;
    // Names are cut to 8 bytes. Shorter ones stay zero-padded because the header buffer starts
    // zeroed.
    std::memcpy(out.data() + h, s.name.data(), std::min<size_t>(s.name.size(), 8));
    Put32(out, h + 8, layout.vsize[i]);
    Put32(out, h + 12, layout.rva[i]);
    // The overrides change only the header fields. The data is still written at the computed
    // layout below.
    Put32(out, h + 16, s.rawSizeOverride.value_or(layout.rawSize[i]));
    Put32(out, h + 20, s.rawPointerOverride.value_or(layout.rawPointer[i]));
    Put32(out, h + 36, s.characteristics);
  }
  for (size_t i = 0; i < sections_.size(); ++i) {
    if (layout.rawSize[i] == 0) continue;
    // Grows the file to the end of this section's padded raw size, so data shorter than a file
    // alignment unit is followed by zeros.
    out.resize(layout.rawPointer[i] + layout.rawSize[i], 0);
    std::copy(sections_[i].data.begin(), sections_[i].data.end(), out.begin() + layout.rawPointer[i]);
  }
  out.insert(out.end(), overlay_.begin(), overlay_.end());
  return out;
}

std::vector<uint8_t> PlainPe(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  PeSection text;
  text.name = ".text";
  // The headers take one 0x200 unit, so the data gets the rest. For 1024 bytes that is 512 bytes
  // of data and a file of exactly 1024.
  text.data.resize(size - PeBuilder::kFileAlignment);
  for (uint8_t& b : text.data) b = static_cast<uint8_t>(random());
  return PeBuilder().AddSection(std::move(text)).EntryInSection(0, 0).Build();
}

}  // namespace tk::test
