// Walking a PE resource tree read into memory.
//
// Every offset in the tree is relative to its start and is checked against
// the bytes read; a table, name or leaf that does not fit makes that part of
// the tree absent rather than failing the whole read.
#include "infect/pe_resources.h"

#include <algorithm>

#include "common/byte_view.h"

namespace tk {
namespace {

// Directory table: 16-byte header with the two entry counts, then 8-byte entries.
constexpr size_t kTableHeaderSize = 16;
constexpr size_t kNamedCountField = 12;
constexpr size_t kIdCountField = 14;
constexpr size_t kEntrySize = 8;
constexpr uint32_t kHighBit = 0x80000000u;
// Leaf: data RVA, size, code page, reserved.
constexpr size_t kDataEntrySize = 16;

}  // namespace

std::optional<ResourceDirectory> ResourceDirectory::Read(ByteSource& source, const PeImage& image) {
  auto directory = image.Directory(PeImage::kResourceDirectory);
  if (!directory || directory->rva == 0) return std::nullopt;
  auto span = image.SpanFrom(directory->rva);
  if (!span || span->offset >= source.size()) return std::nullopt;
  // A section whose raw data runs past the end of the file is read up to its end.
  const uint64_t length = std::min(span->length, source.size() - span->offset);
  auto tree = source.ReadVector(span->offset, length);
  if (!tree) return std::nullopt;
  return ResourceDirectory(image, std::move(*tree));
}

std::optional<std::vector<ResourceEntry>> ResourceDirectory::Level(uint32_t offset) const {
  const ByteView tree(tree_.data(), tree_.size());
  auto header = tree.Sub(offset, kTableHeaderSize);
  if (!header) return std::nullopt;
  const size_t count = size_t{*header->U16At(kNamedCountField)} + *header->U16At(kIdCountField);
  auto table = tree.Sub(size_t{offset} + kTableHeaderSize, count * kEntrySize);
  if (!table) return std::nullopt;

  std::vector<ResourceEntry> entries;
  entries.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t nameField = *table->U32At(i * kEntrySize);
    const uint32_t targetField = *table->U32At(i * kEntrySize + 4);
    ResourceEntry entry;
    entry.isDirectory = (targetField & kHighBit) != 0;
    entry.target = targetField & ~kHighBit;
    if (nameField & kHighBit) {
      // A counted UTF-16 string elsewhere in the tree, which must be readable.
      const size_t at = nameField & ~kHighBit;
      auto length = tree.U16At(at);
      if (!length || !tree.Contains(at + 2, size_t{*length} * 2)) continue;
      entry.named = true;
    } else {
      entry.id = nameField;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<ResourceEntry> ResourceDirectory::TypeEntry(uint16_t type) const {
  auto root = Level(0);
  if (!root) return std::nullopt;
  for (const ResourceEntry& entry : *root) {
    if (!entry.named && entry.id == type && entry.isDirectory) return entry;
  }
  return std::nullopt;
}

std::vector<ResourceEntry> ResourceDirectory::NamesOf(uint16_t type) const {
  auto typeEntry = TypeEntry(type);
  if (!typeEntry) return {};
  auto names = Level(typeEntry->target);
  return names ? std::move(*names) : std::vector<ResourceEntry>{};
}

std::optional<std::vector<uint8_t>> ResourceDirectory::LoadData(ByteSource& source, const ResourceEntry& name,
                                                                uint64_t maxSize) const {
  if (!name.isDirectory) return std::nullopt;
  auto languages = Level(name.target);
  if (!languages) return std::nullopt;
  // The first language that is a leaf.
  for (const ResourceEntry& language : *languages) {
    if (language.isDirectory) continue;
    auto leaf = ByteView(tree_.data(), tree_.size()).Sub(language.target, kDataEntrySize);
    if (!leaf) return std::nullopt;
    const uint32_t rva = *leaf->U32At(0);
    const uint32_t size = *leaf->U32At(4);
    auto span = image_.SpanFrom(rva);
    if (size > maxSize || !span || span->length < size) return std::nullopt;
    return source.ReadVector(span->offset, size);
  }
  return std::nullopt;
}

}  // namespace tk
