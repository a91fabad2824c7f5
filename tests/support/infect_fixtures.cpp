// Builders for infected-file fixtures.
#include "tests/support/infect_fixtures.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "common/crc32.h"

namespace tk::test {
namespace {

// High bit of an entry field: on the offset it marks a subtable, and on the name a string offset.
constexpr uint32_t kSubdirectory = 0x80000000u;

// Writes only the named and numbered counts at bytes 12 and 14; other header fields stay zero.
void PutTable(std::vector<uint8_t>& out, size_t at, uint16_t named, uint16_t numbered) {
  Put16(out, at + 12, named);
  Put16(out, at + 14, numbered);
}

// Rounds up to a multiple of a nonzero `alignment`: AlignUp(142, 4) is 144, and AlignUp(144, 4)
// stays 144.
uint32_t AlignUp(uint32_t value, uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

}  // namespace

// A new type goes to the end, so types keep first-add order; a repeated name is stored again, not
// replaced.
ResourceBuilder& ResourceBuilder::Add(uint16_t type, ResourceKey name, std::vector<uint8_t> data) {
  auto it = std::find_if(types_.begin(), types_.end(), [&](const Type& t) { return t.id == type; });
  if (it == types_.end()) {
    types_.push_back({type, {}});
    it = types_.end() - 1;
  }
  it->resources.push_back({std::move(name), std::move(data)});
  return *this;
}

std::vector<uint8_t> ResourceBuilder::Build(uint32_t rva) const {
  constexpr uint32_t kTable = 16, kEntry = 8, kLeaf = 16;
  // Offsets of every part, laid out in order: root, type tables, language
  // tables, leaves, name strings, data.
  uint32_t at = kTable + kEntry * static_cast<uint32_t>(types_.size());
  // For one type with two numbered resources: root ends at 24, type table spans 24 to 56, language
  // tables at 56 and 80, leaves at 104 and 120, data from 136.
  std::vector<uint32_t> typeTables;
  for (const Type& t : types_) {
    typeTables.push_back(at);
    at += kTable + kEntry * static_cast<uint32_t>(t.resources.size());
  }
  std::vector<std::vector<uint32_t>> langTables(types_.size()), leaves(types_.size()), strings(types_.size()),
      blobs(types_.size());
  for (size_t i = 0; i < types_.size(); ++i) {
    for (size_t k = 0; k < types_[i].resources.size(); ++k) {
      langTables[i].push_back(at);
      at += kTable + kEntry;
    }
  }
  for (size_t i = 0; i < types_.size(); ++i) {
    for (size_t k = 0; k < types_[i].resources.size(); ++k) {
      leaves[i].push_back(at);
      at += kLeaf;
    }
  }
  for (size_t i = 0; i < types_.size(); ++i) {
    for (const Resource& r : types_[i].resources) {
      strings[i].push_back(at);
      // A named resource takes a 2-byte length plus two bytes per unit, padded to 4 (three units
      // at 136 end at 144); a numbered one takes nothing.
      if (!r.name.text.empty()) at = AlignUp(at + 2 + 2 * static_cast<uint32_t>(r.name.text.size()), 4);
    }
  }
  for (size_t i = 0; i < types_.size(); ++i) {
    for (const Resource& r : types_[i].resources) {
      blobs[i].push_back(at);
      at = AlignUp(at + static_cast<uint32_t>(r.data.size()), 4);
    }
  }

  std::vector<uint8_t> out(at, 0);
  PutTable(out, 0, 0, static_cast<uint16_t>(types_.size()));
  for (size_t i = 0; i < types_.size(); ++i) {
    Put32(out, kTable + kEntry * i, types_[i].id);
    Put32(out, kTable + kEntry * i + 4, typeTables[i] | kSubdirectory);
    uint16_t named = 0, numbered = 0;
    for (const Resource& r : types_[i].resources) (r.name.text.empty() ? numbered : named)++;
    PutTable(out, typeTables[i], named, numbered);
    for (size_t k = 0; k < types_[i].resources.size(); ++k) {
      const Resource& r = types_[i].resources[k];
      const size_t entry = typeTables[i] + kTable + kEntry * k;
      if (r.name.text.empty()) {
        Put32(out, entry, r.name.id);
      } else {
        // The string is a 16-bit unit count followed by the UTF-16 units, with no terminating
        // zero.
        Put32(out, entry, strings[i][k] | kSubdirectory);
        Put16(out, strings[i][k], static_cast<uint16_t>(r.name.text.size()));
        for (size_t c = 0; c < r.name.text.size(); ++c) Put16(out, strings[i][k] + 2 + 2 * c, r.name.text[c]);
      }
      Put32(out, entry + 4, langTables[i][k] | kSubdirectory);
      // Each name gets one language table with a single entry, language 0x409, whose offset lacks
      // the high bit and so points at the leaf.
      PutTable(out, langTables[i][k], 0, 1);
      Put32(out, langTables[i][k] + kTable, 0x409);
      Put32(out, langTables[i][k] + kTable + 4, leaves[i][k]);
      // The leaf holds the blob's RVA (section address plus offset) and its size; code page and
      // reserved stay zero.
      Put32(out, leaves[i][k], rva + blobs[i][k]);
      Put32(out, leaves[i][k] + 4, static_cast<uint32_t>(r.data.size()));
      std::copy(r.data.begin(), r.data.end(), out.begin() + blobs[i][k]);
    }
  }
  return out;
}

// Builds the tree twice: first at address 0 only to size the section, then at the address it was
// given.
void AddResourceSection(PeBuilder& pe, const ResourceBuilder& tree) {
  const size_t index = pe.SectionCount();
  PeSection section;
  section.name = ".rsrc";
  section.data = tree.Build(0);  // the tree's size does not depend on its address
  pe.AddSection(section);
  const uint32_t rva = pe.SectionRva(index);
  // Leaves hold RVAs, known only once the section is placed; the tree's size
  // does not depend on them, so the rebuilt section keeps its place.
  PeSection placed = section;
  placed.data = tree.Build(rva);
  pe.ReplaceLastSection(std::move(placed));
  pe.DataDirectory(2, rva, static_cast<uint32_t>(section.data.size()));
}

std::vector<uint8_t> MakeIconBitmap(int32_t width, int32_t storedHeight, uint16_t bitCount, int extra, uint8_t fill) {
  // Worked case width 32, storedHeight 64, bitCount 4: 16 palette entries, colour rows of 16
  // bytes, mask rows of 4, so 40 + 64 + 32*16 + 32*4 = 744 bytes.
  const uint32_t colours = bitCount <= 8 ? (1u << bitCount) : 0;
  const int64_t colourRow = (int64_t{bitCount} * width + 31) / 32 * 4;
  const int64_t maskRow = (int64_t{width} + 31) / 32 * 4;
  // The stored height counts colour and mask rows; half of it, in bytes, each.
  const int64_t length = 40 + 4 * int64_t{colours} + storedHeight * colourRow / 2 + storedHeight * maskRow / 2 + extra;
  // At least 16 bytes are allocated so the header up to offset 15 can be written even for a short
  // or negative length; the resize then cuts to the real length or to nothing.
  std::vector<uint8_t> out(static_cast<size_t>(std::max<int64_t>(length, 16)), fill);
  Put32(out, 0, 40);
  Put32(out, 4, static_cast<uint32_t>(width));
  Put32(out, 8, static_cast<uint32_t>(storedHeight));
  Put16(out, 12, 1);
  Put16(out, 14, bitCount);
  for (size_t i = 16; i < 40 && i < out.size(); ++i) out[i] = 0;
  out.resize(static_cast<size_t>(std::max<int64_t>(length, 0)));
  return out;
}

std::vector<uint8_t> MakeIconGroupDirectory(const std::vector<uint16_t>& iconIds) {
  // A 6-byte header with type 1 and the count, then 14-byte entries: 32 by 32, one plane, 4 bits,
  // identifier at entry offset 12.
  std::vector<uint8_t> out(6 + 14 * iconIds.size(), 0);
  Put16(out, 2, 1);
  Put16(out, 4, static_cast<uint16_t>(iconIds.size()));
  for (size_t i = 0; i < iconIds.size(); ++i) {
    const size_t e = 6 + 14 * i;
    out[e] = 32;
    out[e + 1] = 32;
    Put16(out, e + 4, 1);
    Put16(out, e + 6, 4);
    Put16(out, e + 12, iconIds[i]);
  }
  return out;
}

std::vector<uint8_t> MakeNeImage(size_t size) {
  if (size < 0x80) throw std::invalid_argument("NE image too small");
  std::vector<uint8_t> out(size, 0);
  out[0] = 'M';
  out[1] = 'Z';
  Put32(out, 0x3C, 0x40);
  out[0x40] = 'N';
  out[0x41] = 'E';
  return out;
}

std::vector<uint8_t> MakePeImageOfSize(uint32_t size) {
  // The section's raw size is forced to size minus 0x200, and the finished image is resized to
  // exactly `size`, cut or zero-padded.
  if (size <= 0x200) throw std::invalid_argument("PE image too small");
  PeSection text;
  text.name = ".text";
  text.data.assign(size - 0x200, 0);
  text.rawSizeOverride = size - 0x200;
  std::vector<uint8_t> out = PeBuilder().AddSection(text).EntryInSection(0, 0).Build();
  out.resize(size);
  return out;
}

std::array<uint8_t, 4> ArchiveSignature() {
  return {static_cast<uint8_t>('R'), static_cast<uint8_t>('a'), static_cast<uint8_t>('r'), static_cast<uint8_t>('!')};
}

std::vector<uint8_t> MakeArchiveHead(std::array<uint8_t, 4> signature, bool goodChecksum) {
  std::vector<uint8_t> out(signature.begin(), signature.end());
  out.insert(out.end(), {0x1A, 0x07, 0x00});
  // Main archive header: CRC, type, flags, size, six reserved bytes.
  out.insert(out.end(), {0, 0, 0x73, 0x00, 0x00, 13, 0, 0, 0, 0, 0, 0, 0});
  // The CRC covers the 11 bytes from offset 9, type through reserved, keeping its low 16 bits; XOR
  // with 0x0101 changes both stored bytes.
  uint16_t crc = static_cast<uint16_t>(Crc32(out.data() + 9, 11));
  if (!goodChecksum) crc = static_cast<uint16_t>(crc ^ 0x0101);
  Put16(out, 7, crc);
  return out;
}

std::string MarkerWord(std::string_view caseMask) {
  std::string word;
  for (char c : {'k', 'e', 'f', 'r', 'a'}) word.push_back(c);
  // Only 'u' uppercases a letter; any other character, or a mask shorter than five, leaves it
  // lowercase, so "ulull" gives "KeFra".
  for (size_t i = 0; i < word.size() && i < caseMask.size(); ++i) {
    if (caseMask[i] == 'u') word[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[i])));
  }
  return word;
}

void ForceCrc32(std::vector<uint8_t>& bytes, size_t at, uint32_t target) {
  if (at + 4 > bytes.size()) throw std::invalid_argument("ForceCrc32 outside the bytes");
  for (size_t i = 0; i < 4; ++i) bytes[at + i] = 0;
  const uint32_t base = Crc32(bytes.data(), bytes.size());
  // Column k: the change of the checksum when bit k of the four bytes flips.
  std::array<uint32_t, 32> columns{};
  for (size_t k = 0; k < 32; ++k) {
    bytes[at + k / 8] ^= static_cast<uint8_t>(1u << (k % 8));
    columns[k] = Crc32(bytes.data(), bytes.size()) ^ base;
    bytes[at + k / 8] ^= static_cast<uint8_t>(1u << (k % 8));
  }
  // Gauss-Jordan elimination on rows [columns | unit vector of the bit].
  std::array<uint32_t, 32> bits{};
  for (size_t k = 0; k < 32; ++k) bits[k] = 1u << k;
  std::array<uint32_t, 32> col = columns;
  // Row r keeps a column combination in col[r] and the bits producing it in bits[r]; the pivot for
  // bit b ends as row b with col[b] equal to 1 << b.
  for (size_t bit = 0, row = 0; bit < 32; ++bit) {
    size_t pivot = row;
    while (pivot < 32 && !((col[pivot] >> bit) & 1)) ++pivot;
    if (pivot == 32) throw std::logic_error("checksum bits not independent");
    std::swap(col[pivot], col[row]);
    std::swap(bits[pivot], bits[row]);
    for (size_t r = 0; r < 32; ++r) {
      if (r != row && ((col[r] >> bit) & 1)) {
        col[r] ^= col[row];
        bits[r] ^= bits[row];
      }
    }
    ++row;
  }
  // Row with pivot bit b now maps exactly to checksum bit b.
  uint32_t want = base ^ target, flip = 0;
  for (size_t r = 0; r < 32; ++r) {
    for (size_t b = 0; b < 32; ++b) {
      // XORing bits[r] for each set bit of want gives the flip whose columns XOR to base ^ target.
      if (col[r] == (1u << b) && ((want >> b) & 1)) flip ^= bits[r];
    }
  }
  for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(flip >> (8 * i));
}

std::vector<uint8_t> MakeIcoFile(const std::vector<uint8_t>& bitmap) {
  // Only byte 4 of the width is read, and the bitmap must hold at least 16 bytes for these reads.
  const uint32_t width = bitmap[4];
  const int32_t storedHeight = static_cast<int32_t>(bitmap[8] | bitmap[9] << 8 | bitmap[10] << 16 | bitmap[11] << 24);
  const uint16_t bitCount = static_cast<uint16_t>(bitmap[14] | bitmap[15] << 8);
  // Type 1 with one image, then width, height as storedHeight / 2, palette size (0 above 8 bits),
  // reserved, one plane, bit count, size and offset 22; the 744-byte example gives 32, 32, 16.
  std::vector<uint8_t> out = {0, 0, 1, 0, 1, 0};
  out.push_back(static_cast<uint8_t>(width));
  out.push_back(static_cast<uint8_t>(storedHeight / 2));
  out.push_back(static_cast<uint8_t>(bitCount <= 8 ? (1u << bitCount) : 0));
  out.push_back(0);
  out.insert(out.end(), {1, 0});
  out.insert(out.end(), {static_cast<uint8_t>(bitCount), static_cast<uint8_t>(bitCount >> 8)});
  Put32(out, 14, static_cast<uint32_t>(bitmap.size()));
  Put32(out, 18, 22);
  out.insert(out.end(), bitmap.begin(), bitmap.end());
  return out;
}

std::vector<uint8_t> MakeModule(const ResourceBuilder& tree, std::vector<uint8_t> contents) {
  PeBuilder pe;
  PeSection text;
  text.name = ".text";
  text.data.assign(0x200, 0xC3);
  pe.AddSection(text).EntryInSection(0, 0);
  AddResourceSection(pe, tree);
  if (!contents.empty()) {
    PeSection data;
    data.name = ".data";
    data.data = std::move(contents);
    pe.AddSection(data);
  }
  return pe.Build();
}

void Append(std::vector<uint8_t>& bytes, const std::vector<uint8_t>& tail) {
  bytes.insert(bytes.end(), tail.begin(), tail.end());
}

}  // namespace tk::test
