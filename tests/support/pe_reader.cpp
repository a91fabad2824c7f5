// Reading unpacked images back in tests, bounds-checked like the engine.
#include "tests/support/pe_reader.h"

#include <cstring>

#include "common/byte_view.h"

namespace tk::test {
namespace {

// Collects bytes up to a NUL. A string that runs off the view without one gives nothing.
std::optional<std::string> CString(ByteView view, size_t offset) {
  std::string out;
  for (;; ++offset) {
    const auto c = view.U8At(offset);
    if (!c) return std::nullopt;
    if (*c == 0) return out;
    out.push_back(static_cast<char>(*c));
  }
}

}  // namespace

std::optional<PeSummary> ReadPeSummary(std::span<const uint8_t> image) {
  const ByteView view(image);
  const auto lfanew = view.U32At(0x3C);
  // 248 bytes cover the signature, the file header and the 224-byte optional header, so the header
  // reads below need no further checks.
  if (!lfanew || !view.Contains(*lfanew, 248)) return std::nullopt;
  const size_t fh = *lfanew + 4;
  const size_t oh = fh + 20;
  PeSummary pe;
  pe.entryPoint = *view.U32At(oh + 16);
  pe.imageBase = *view.U32At(oh + 28);
  pe.sectionAlignment = *view.U32At(oh + 32);
  pe.fileAlignment = *view.U32At(oh + 36);
  pe.sizeOfImage = *view.U32At(oh + 56);
  pe.sizeOfHeaders = *view.U32At(oh + 60);
  // Data directory 1, at 96 + 8 into the optional header.
  pe.importRva = *view.U32At(oh + 104);
  pe.importSize = *view.U32At(oh + 108);
  // The section table starts where the file header's SizeOfOptionalHeader says, not at a fixed
  // 224. Each header is bounds-checked before it is read.
  const size_t table = oh + *view.U16At(fh + 16);
  for (size_t i = 0; i < *view.U16At(fh + 2); ++i) {
    const auto header = view.Sub(table + 40 * i, 40);
    if (!header) return std::nullopt;
    PeSectionInfo s;
    // strnlen stops at 8 for a name that fills its field without a NUL.
    s.name.assign(reinterpret_cast<const char*>(header->data()), strnlen(reinterpret_cast<const char*>(header->data()), 8));
    s.virtualSize = *header->U32At(8);
    s.virtualAddress = *header->U32At(12);
    s.sizeOfRawData = *header->U32At(16);
    s.pointerToRawData = *header->U32At(20);
    s.characteristics = *header->U32At(36);
    pe.sections.push_back(s);
  }
  return pe;
}

std::optional<std::vector<ImportedLibrary>> ReadImports(std::span<const uint8_t> image, uint32_t directoryRva) {
  const ByteView view(image);
  std::vector<ImportedLibrary> libraries;
  // Offsets are used as RVAs directly. Descriptors are 20 bytes with the name at 12 and FirstThunk
  // at 16, and the list ends at the first one where both are zero.
  for (size_t d = directoryRva;; d += 20) {
    const auto descriptor = view.Sub(d, 20);
    if (!descriptor) return std::nullopt;
    const uint32_t nameRva = *descriptor->U32At(12);
    const uint32_t firstThunk = *descriptor->U32At(16);
    if (nameRva == 0 && firstThunk == 0) return libraries;
    ImportedLibrary library;
    const auto name = CString(view, nameRva);
    if (!name) return std::nullopt;
    library.name = *name;
    library.firstThunk = firstThunk;
    // Walks the FirstThunk slots themselves, so each slot's current value decides how the import
    // is read.
    for (size_t slot = firstThunk;; slot += 4) {
      const auto value = view.U32At(slot);
      if (!value) return std::nullopt;
      if (*value == 0) break;
      ImportedFunction function;
      function.slotRva = static_cast<uint32_t>(slot);
      // Worked example: with the high bit set the slot is an ordinal, so 0x80000010 gives ordinal
      // 16. Otherwise it is the RVA of a 2-byte hint followed by the name.
      if ((*value & 0x80000000u) != 0) {
        function.ordinal = *value & 0x7FFFFFFFu;
      } else {
        const auto hint = view.U16At(*value);
        const auto text = CString(view, size_t{*value} + 2);
        if (!hint || !text) return std::nullopt;
        function.hint = *hint;
        function.name = *text;
      }
      library.functions.push_back(function);
    }
    libraries.push_back(library);
  }
}

}  // namespace tk::test
