// Reads back what tests need from a PE image whose file offsets equal its
// RVAs (the unpackers' output): header fields, sections, the import table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tk::test {

struct PeSectionInfo {
  std::string name;
  uint32_t virtualSize = 0;
  uint32_t virtualAddress = 0;
  uint32_t sizeOfRawData = 0;
  uint32_t pointerToRawData = 0;
  uint32_t characteristics = 0;
};

struct PeSummary {
  uint32_t entryPoint = 0;
  uint32_t imageBase = 0;
  uint32_t sectionAlignment = 0;
  uint32_t fileAlignment = 0;
  uint32_t sizeOfImage = 0;
  uint32_t sizeOfHeaders = 0;
  uint32_t importRva = 0;
  uint32_t importSize = 0;
  std::vector<PeSectionInfo> sections;
};

std::optional<PeSummary> ReadPeSummary(std::span<const uint8_t> image);

struct ImportedFunction {
  std::string name;                 // empty for an ordinal
  std::optional<uint32_t> ordinal;  // set for an ordinal
  uint16_t hint = 0;
  uint32_t slotRva = 0;             // the IAT slot
};

struct ImportedLibrary {
  std::string name;
  uint32_t firstThunk = 0;
  std::vector<ImportedFunction> functions;
};

// The import descriptors from `directoryRva` up to the all-zero one; each
// library's IAT (FirstThunk) runs to its first zero slot. Nothing when a
// reference leaves the image.
std::optional<std::vector<ImportedLibrary>> ReadImports(std::span<const uint8_t> image, uint32_t directoryRva);

}  // namespace tk::test
