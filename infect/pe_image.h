// A validated view of a whole PE file's headers: the file header, the
// optional header's entry point and data directories, and the section table,
// for reading data by relative virtual address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"
#include "infect/byte_source.h"
#include "infect/pe_header_block.h"

namespace tk {

struct DataDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

// A run of file bytes: where it starts and how many bytes it holds.
struct FileSpan {
  uint64_t offset = 0;
  uint64_t length = 0;
};

class PeImage {
 public:
  static constexpr size_t kResourceDirectory = 2;

  // Reads the "MZ" header, the "PE\0\0" signature, the file header, the
  // optional header (PE32 or PE32+) and the section table, each of which must
  // lie wholly inside the file. Only the headers are read.
  static Result<PeImage, PeError> Read(ByteSource& source);

  uint32_t entryPoint() const { return entryPoint_; }
  const std::vector<SectionHeader>& sections() const { return sections_; }
  // The data directory at `index`, or nothing when the optional header has none there.
  std::optional<DataDirectory> Directory(size_t index) const;
  // The file bytes from `rva` to the end of the raw data of the first section
  // (in table order) whose raw data holds it; nothing when no section does.
  // The span may still reach past the end of a damaged file.
  std::optional<FileSpan> SpanFrom(uint32_t rva) const;

 private:
  PeImage() = default;

  uint32_t entryPoint_ = 0;
  std::vector<DataDirectory> directories_;
  std::vector<SectionHeader> sections_;
};

}  // namespace tk
