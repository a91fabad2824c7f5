// The resource directory of a PE file: a three-level tree (type, name,
// language) whose leaves give the relative virtual address and size of each
// resource's data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "infect/byte_source.h"
#include "infect/pe_image.h"

namespace tk {

inline constexpr uint16_t kResourceTypeIcon = 3;
inline constexpr uint16_t kResourceTypeGroupIcon = 14;

// One entry of a directory level: named by a string or by an integer.
struct ResourceEntry {
  bool named = false;
  uint32_t id = 0;  // for a numbered entry
  bool isDirectory = false;
  uint32_t target = 0;  // offset of the subdirectory or data entry in the tree
};

class ResourceDirectory {
 public:
  // Reads the tree of the image's resource data directory: the bytes from its
  // start to the end of the raw data of the section that holds it. Nothing
  // when the image has no resource directory or it lies outside the file.
  static std::optional<ResourceDirectory> Read(ByteSource& source, const PeImage& image);

  // The name entries of resource type `type` in directory order (the format
  // stores named entries before numbered ones). Named entries whose string
  // lies outside the tree are left out; the strings themselves are not copied.
  // Empty when the type is absent.
  std::vector<ResourceEntry> NamesOf(uint16_t type) const;

  // The data of a name entry's first language, read from `source`; nothing
  // when the entry has no language leaf, the data lies outside the file or
  // it is longer than `maxSize`.
  std::optional<std::vector<uint8_t>> LoadData(ByteSource& source, const ResourceEntry& name,
                                               uint64_t maxSize = UINT64_MAX) const;

 private:
  ResourceDirectory(PeImage image, std::vector<uint8_t> tree) : image_(std::move(image)), tree_(std::move(tree)) {}

  // The entries of the directory table at `offset`; nothing when it does not
  // fit in the tree.
  std::optional<std::vector<ResourceEntry>> Level(uint32_t offset) const;
  std::optional<ResourceEntry> TypeEntry(uint16_t type) const;

  PeImage image_;  // its section table maps leaves to file offsets
  std::vector<uint8_t> tree_;
};

}  // namespace tk
