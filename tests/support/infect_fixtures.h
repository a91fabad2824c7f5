// Builders for the pieces of infected files and their resources: resource
// trees, icon bitmaps and groups, NE images, archive heads, trailers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/pe_builder.h"

namespace tk::test {

// A resource name: a string, or an integer identifier when `text` is empty.
struct ResourceKey {
  std::u16string text;
  uint16_t id = 0;

  static ResourceKey Named(std::u16string name) { return {std::move(name), 0}; }
  static ResourceKey Numbered(uint16_t id) { return {{}, id}; }
};

// A resource tree with one language per resource. Types and names keep the
// order in which they were first added; real linkers store named entries
// first and numbers in ascending order, so tests add them that way unless
// they mean otherwise.
class ResourceBuilder {
 public:
  ResourceBuilder& Add(uint16_t type, ResourceKey name, std::vector<uint8_t> data);
  // The tree's bytes for a section at `rva` (data entries hold RVAs).
  std::vector<uint8_t> Build(uint32_t rva) const;

 private:
  struct Resource {
    ResourceKey name;
    std::vector<uint8_t> data;
  };
  struct Type {
    uint16_t id;
    std::vector<Resource> resources;
  };
  std::vector<Type> types_;
};

// Adds a ".rsrc" section holding the tree as the last section and points the
// resource data directory at it.
void AddResourceSection(PeBuilder& pe, const ResourceBuilder& tree);

// An icon resource: a 40-byte bitmap header, the colour table, the colour
// rows and the one-bit mask rows, as long as that layout needs plus `extra`
// bytes (negative to cut it short). `storedHeight` counts colour and mask.
std::vector<uint8_t> MakeIconBitmap(int32_t width, int32_t storedHeight, uint16_t bitCount, int extra = 0,
                                    uint8_t fill = 0x5C);
// The directory of an icon group listing the given icon identifiers.
std::vector<uint8_t> MakeIconGroupDirectory(const std::vector<uint16_t>& iconIds);

// An NE image of `size` bytes (at least 0x80): "MZ", e_lfanew 0x40, "NE" there.
std::vector<uint8_t> MakeNeImage(size_t size);

// A PE image whose raw data ends exactly `size` bytes in (size > 0x200 and a
// multiple of nothing in particular: the last section's raw size is set).
std::vector<uint8_t> MakePeImageOfSize(uint32_t size);

// The 7-byte marker block and 13-byte main header of an archive, with the
// given first four signature bytes; `goodChecksum` false spoils the header CRC.
std::vector<uint8_t> MakeArchiveHead(std::array<uint8_t, 4> signature, bool goodChecksum = true);
// The archive's real signature, built at run time.
std::array<uint8_t, 4> ArchiveSignature();

// The infection marker word in the given letter case ("KeFrA" etc. is the
// caller's choice of case); built from its letters at run time.
std::string MarkerWord(std::string_view caseMask = "lllll");

// Changes the four bytes at `at` so that the Crc32 of all of `bytes` becomes
// `target` (the checksum is affine in the input bits, so this is a 32 x 32
// linear system over GF(2)).
void ForceCrc32(std::vector<uint8_t>& bytes, size_t at, uint32_t target);

// The ICO file of one icon resource, made by hand: the 22-byte header for an
// image of that width, halved height and bit count, then the resource bytes.
std::vector<uint8_t> MakeIcoFile(const std::vector<uint8_t>& bitmap);

// A PE module with a ".text" section, a resource section holding `tree` and,
// when `contents` is not empty, a ".data" section with those bytes last.
std::vector<uint8_t> MakeModule(const ResourceBuilder& tree, std::vector<uint8_t> contents = {});

// Appends `tail` to `bytes`.
void Append(std::vector<uint8_t>& bytes, const std::vector<uint8_t>& tail);

}  // namespace tk::test
