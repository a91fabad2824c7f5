// Builds small UPX-family packed files for tests: a payload compressed by a
// real NRV compressor, wrapped in a PE whose stub carries the instruction
// patterns the unpacker reads. Each option switches one part of the stub.
//
// Layout: headers; "UPX0" at RVA 0x1000 with no raw data (the payload is
// unpacked there); "UPX1" holding the compressed stream and, after it, the
// stub at the entry point; optionally a third section after UPX1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "unpack/upx/upx_context.h"

namespace tk::test {

enum class UpxLoop { kPrimary, kOtherEncoding, kAlternative, kNone };

// How the stub names the compressed data and its destination.
enum class UpxSource {
  kNone,
  kAbsolute,      // "mov esi, imm32; lea edi, [esi+disp32]"
  kCallPop,       // call to the next instruction, then "pop esi; lea edi, ...; push edi; ..."
  kPopBeforeCall, // the pop sequence placed before the call
  kBoth,          // a misleading call/pop form, then the absolute form
};

struct UpxFixtureOptions {
  upx::NrvAlgorithm algorithm = upx::NrvAlgorithm::k2B;
  // The decompressor loop in the stub and the displacements of its two
  // short jumps (by default those of `algorithm`).
  UpxLoop loop = UpxLoop::kPrimary;
  std::optional<std::pair<uint8_t, uint8_t>> jumps;
  // Both loops, the primary one first, each with its own jumps.
  bool secondLoop = false;
  std::pair<uint8_t, uint8_t> secondLoopJumps{0x0B, 0x28};
  UpxSource source = UpxSource::kAbsolute;
  // The call/pop form also patches a word at destination + patchOffset.
  uint32_t patchOffset = 0;
  uint16_t patchValue = 0;

  // Bytes unpacked to UPX0 (the payload); `stream` replaces their
  // compression when set (a hand-built or damaged stream).
  std::vector<uint8_t> payload;
  std::optional<std::vector<uint8_t>> stream;
  uint32_t unpackedSize = 0;  // UPX0's virtual size; 0: payload rounded up to pages, plus one

  // The call filter loop with its count and marker.
  std::optional<std::pair<uint32_t, uint8_t>> filter;
  // The stub endings (1 to 5) present, in stub order; ending k jumps to
  // entryRva + 0x100 * (k - 1).
  std::vector<int> endings = {1};
  uint32_t entryRva = 0x1000;
  // Import loop: 0 none, 1 "pop edi" shape, 2 "lea edi, [esi+disp32]" shape
  // with the list at destination + importOffset.
  int importShape = 0;
  uint32_t importOffset = 0;
  uint32_t namesBase = 0;
  bool relocLoop = false;

  uint32_t imageBase = 0x400000;
  // The input's own import directory (a packed file keeps the stub's imports).
  std::pair<uint32_t, uint32_t> importDirectory{0, 0};
  // The input's own relocation directory (relocations of the stub alone).
  std::pair<uint32_t, uint32_t> relocDirectory{0, 0};
  // A third section after UPX1 (like resources), of this many raw bytes.
  uint32_t trailingSectionSize = 0;
  std::vector<uint8_t> overlay;
};

struct UpxFixture {
  std::vector<uint8_t> file;
  uint32_t destinationRva = 0;
  uint32_t stubRva = 0;
  uint32_t streamRva = 0;
  uint32_t imageSize = 0;
  size_t streamSize = 0;
};

UpxFixture BuildUpxFixture(const UpxFixtureOptions& options);

// One library of an import directory read back from an unpacked file, whose
// file offsets equal RVAs: its name and, per import address table entry, the
// function name ("#n" for an ordinal n) and the hint.
struct RebuiltLibrary {
  std::string name;
  uint32_t iatRva = 0;
  std::vector<std::string> functions;
  std::vector<uint16_t> hints;
};
// Follows the import directory's RVA and size; each table is read up to a zero
// entry or `maxFunctions` entries. Nothing when a reference leaves the file.
std::optional<std::vector<RebuiltLibrary>> ReadRebuiltImports(const std::vector<uint8_t>& file, size_t maxFunctions);

// Deterministic bytes with the texture of machine code: runs of random bytes
// mixed with short repeats of earlier bytes at assorted distances.
std::vector<uint8_t> CodeLikeBytes(size_t size, uint32_t seed);

// One library of a packed import list: its name and functions (a name, or an
// ordinal whose first coded byte is `ordinalTag`), and its import address
// table as an offset from destination.
struct PackedLibrary {
  std::string name;
  uint32_t iatOffset = 0;
  std::vector<std::variant<std::string, uint16_t>> functions;
  uint8_t ordinalTag = 0xFF;
};

// Appends a packed import list to `payload`: the library names (their offsets
// relative to destination + namesBase), then the records and the zero word.
// Returns the list's offset; `listEnd` gets the offset just past the zero
// word, where the relocation stream goes.
uint32_t AppendPackedImports(std::vector<uint8_t>& payload, const std::vector<PackedLibrary>& libraries,
                             uint32_t namesBase, uint32_t* listEnd);

}  // namespace tk::test
