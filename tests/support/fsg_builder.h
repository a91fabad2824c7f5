// Builds FSG-packed PE files for tests: a program's bytes compressed into
// streams, a loader of one of the three variants that names them, and the
// loader's import list in the variant's encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tk::test {

// The unpacked program's bytes start here.
constexpr uint32_t kFsgProgramRva = 0x1000;

struct FsgImport {
  std::string name;      // empty: import by ordinal
  uint32_t ordinal = 0;  // 1..0x10000
};

struct FsgLibrary {
  std::string name;
  uint32_t iatRva = 0;  // inside the program; its slots must be zero there
  std::vector<FsgImport> imports;
};

struct FsgPackSpec {
  int variant = 133;  // 133, 200 or 131
  uint32_t imageBase = 0x400000;
  std::vector<uint8_t> program;
  // Offsets into program where streams start; the first is 0. Each stream
  // after the first is one destination list entry (variants 133 and 131;
  // page-aligned for 131). Variant 200 takes one stream.
  std::vector<size_t> streamStarts{0};
  uint32_t programEntryRva = kFsgProgramRva;
  std::vector<FsgLibrary> libraries;
  // Variants 133 and 131: name the import data in the destination list.
  bool listImportData = true;
  // Bytes placed at the entry point before the loader's first instruction.
  std::vector<uint8_t> entryPrefix;
  // When set, the entry point lies this many bytes before the image's end.
  std::optional<size_t> bytesAfterEntry;
  std::vector<uint8_t> overlay;
};

struct FsgPacked {
  std::vector<uint8_t> file;
  uint32_t entryRva = 0;       // the loader's entry point
  uint32_t importDataRva = 0;  // where the loader's import list lies once unpacked
  // Byte-coded lists: where each by-name import's stored first character lies.
  std::vector<uint32_t> importNameRvas;
  size_t listFileOffset = 0;   // the destination list (variants 133 and 131)
  size_t streamCount = 0;
};

FsgPacked BuildFsgPacked(const FsgPackSpec& spec);

// A program of `size` bytes that compresses into every item kind: some
// structure, some repetition, some noise.
std::vector<uint8_t> MakeProgramBytes(size_t size, uint32_t seed);

}  // namespace tk::test
