// Builds small 32-bit PE files in memory for tests: each test changes one
// field of an otherwise well-formed file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tk::test {

struct PeSection {
  std::string name;                // up to 8 bytes
  uint32_t virtualAddress = 0;     // 0: placed after the previous section
  uint32_t virtualSize = 0;        // 0: the raw size rounded up to the section alignment
  std::vector<uint8_t> data;       // raw data, padded to the file alignment
  uint32_t characteristics = 0xE0000060;  // code, data, read, write, execute
  // When set, these replace the computed raw fields (for damaged headers).
  std::optional<uint32_t> rawSizeOverride;
  std::optional<uint32_t> rawPointerOverride;
};

class PeBuilder {
 public:
  static constexpr uint32_t kFileAlignment = 0x200;
  static constexpr uint32_t kSectionAlignment = 0x1000;
  static constexpr uint32_t kDefaultLfanew = 0x80;

  PeBuilder& ImageBase(uint32_t value) { imageBase_ = value; return *this; }
  PeBuilder& Lfanew(uint32_t value) { lfanew_ = value; return *this; }
  // The entry point as an RVA.
  PeBuilder& EntryPoint(uint32_t rva) { entryPoint_ = rva; return *this; }
  // The entry point at `offset` bytes into section `index` (after layout).
  PeBuilder& EntryInSection(size_t index, uint32_t offset) { entrySection_ = index; entryOffset_ = offset; return *this; }
  PeBuilder& Characteristics(uint16_t value) { characteristics_ = value; return *this; }
  PeBuilder& DataDirectory(size_t index, uint32_t rva, uint32_t size) { directories_.at(index) = {rva, size}; return *this; }
  PeBuilder& SizeOfImageOverride(uint32_t value) { sizeOfImage_ = value; return *this; }
  PeBuilder& AddSection(PeSection section) { sections_.push_back(std::move(section)); return *this; }
  // Replaces the last section (for data that depends on the section's own address).
  PeBuilder& ReplaceLastSection(PeSection section) { sections_.back() = std::move(section); return *this; }
  // Bytes appended after the last section's raw data.
  PeBuilder& Overlay(std::vector<uint8_t> bytes) { overlay_ = std::move(bytes); return *this; }

  size_t SectionCount() const { return sections_.size(); }
  // The virtual address section `index` gets (valid before Build()).
  uint32_t SectionRva(size_t index) const;
  // The file offset of section `index`'s raw data.
  uint32_t SectionFileOffset(size_t index) const;

  std::vector<uint8_t> Build() const;

 private:
  struct Layout {
    std::vector<uint32_t> rva, vsize, rawPointer, rawSize;
    uint32_t headersSize = 0;
    uint32_t imageSize = 0;
  };
  Layout ComputeLayout() const;

  uint32_t imageBase_ = 0x400000;
  uint32_t lfanew_ = kDefaultLfanew;
  std::optional<uint32_t> entryPoint_;
  std::optional<size_t> entrySection_;
  uint32_t entryOffset_ = 0;
  uint16_t characteristics_ = 0x010F;  // executable, 32-bit
  std::array<std::pair<uint32_t, uint32_t>, 16> directories_{};
  std::optional<uint32_t> sizeOfImage_;
  std::vector<PeSection> sections_;
  std::vector<uint8_t> overlay_;
};

// A well-formed PE file of exactly `size` bytes (a multiple of 512, at least
// 1024): one ".text" section filled with bytes from a generator seeded with
// `seed`, so that files of equal size and different seeds differ.
std::vector<uint8_t> PlainPe(size_t size, uint32_t seed);

// Little-endian stores into a byte vector, growing it when needed.
void Put16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value);
void Put32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);

}  // namespace tk::test
