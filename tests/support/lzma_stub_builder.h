// Builds programs packed the way the LZMA-decoding stub expects, for tests:
// a stub that passes one variant's identification (its free bytes chosen by
// a small GF(2) solver, since the checksum is linear), the variant's
// parameter block, the compressed stream and the destination region, laid
// out as a PE file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "unpack/lzmastub/lzma_stub_params.h"

namespace tk::test {

inline constexpr size_t kStubCodeSize = 1024;
inline constexpr size_t kStubVariantCount = 11;
// Where every built image's destination starts.
inline constexpr uint32_t kBuiltDestRva = 0x1010;

// One identification check: the checksum over `length` stub bytes at
// `offset` is `value`; for length 0, the byte at `offset` is `value`.
struct StubChecksumTarget {
  uint16_t offset = 0;
  uint8_t length = 0;
  uint32_t value = 0;
};

// The checks the stub of variant `row` passes, as the packer's stubs carry them.
std::span<const StubChecksumTarget> StubVariantChecks(size_t row);

// Changes unpinned bytes inside the targets' regions so that every target
// holds, then pins every byte of those regions. All targets are solved as
// one linear system, so overlapping regions of different variants can be
// met together. False when they cannot all hold.
bool SolveStubChecksums(std::span<uint8_t> code, std::vector<bool>& pinned,
                        std::span<const StubChecksumTarget> targets);

struct LzmaStubRecipe {
  size_t row = 0;                 // the variant the stub passes
  std::vector<size_t> alsoMatchRows;  // variants whose checks must hold too
  std::vector<uint8_t> stream;    // an encoder's stream, with its leading zero byte
  uint32_t destSize = 0;
  uint32_t seed = 1;              // for the stub's free bytes

  // What the stub's code says.
  unsigned lc = 3;                // the shift count written into the literal code
  bool xorLiteralForm = false;    // the second form of the literal code
  uint16_t literalCodeOffset = 0x64;
  uint16_t filterLoopOffset = 0x200;
  uint16_t importLoopOffset = 0x220;
  // Bytes pinned in the stub before solving (other code the test wants there).
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> extraStubBytes;

  // The parameters; rows whose stub fixes a value ignore the field, and a
  // marker or high byte inside a checked region takes the value the checks
  // leave (the build's params say which).
  uint32_t callCount = 0;
  uint8_t marker = 0;
  uint8_t highByte = 0;
  int32_t filterAddend = -4;      // rows with routines A, F and G
  uint32_t orMask = 0;            // row 8
  std::optional<uint32_t> entryRva;      // default: 0x10 into the destination
  std::optional<uint32_t> sourceRvaOverride;  // stored in place of the stream's RVA

  // The layout.
  uint32_t lfanew = 0x80;
  uint32_t imageBase = 0x400000;
  uint32_t slackAfterStub = 0x200;    // image bytes after the stub's 1024
  bool streamAtImageEnd = false;      // the stream's last byte is the image's last
  bool streamInHeaders = false;       // the stream at RVA 2, inside the DOS header
  std::optional<uint32_t> imageSize;  // SizeOfImage in place of the computed one
  uint8_t fill = 0xA5;                // the destination section's bytes in the file
};

struct LzmaStubBuild {
  std::vector<uint8_t> file;
  std::vector<uint8_t> image;     // the memory image the file describes
  LzmaStubParams params;          // what the unpacker should read
  uint32_t lfanew = 0;
  uint32_t entryPoint = 0;        // the stub's RVA
  uint32_t paramBlock = 0;        // RVA the stub's parameter pointer leads to
  uint32_t destSectionRva = 0;
  uint32_t destSectionSize = 0;
  std::array<uint8_t, kStubCodeSize> stub{};
};

// Nothing when the stub's checks cannot be met with the bytes left free.
std::optional<LzmaStubBuild> BuildLzmaStubFile(const LzmaStubRecipe& recipe);

// The image the unpacker should write for `build` when the destination
// decodes to `plain`: the stream's preceding byte zeroed, the destination
// replaced and the entry point set.
std::vector<uint8_t> ExpectedUnpackedImage(const LzmaStubBuild& build, std::span<const uint8_t> plain);

// Code-like bytes with call and jump instructions, and the same bytes with
// the operands rewritten as the packer rewrites them (the marker in the low
// byte), so that the unpacker's restoring turns `filtered` back into `plain`.
struct FilteredCode {
  std::vector<uint8_t> plain;
  std::vector<uint8_t> filtered;
  uint32_t calls = 0;
};
FilteredCode MakeFilteredCode(size_t size, uint32_t calls, const LzmaStubParams& params, bool littleEndianForm,
                              uint32_t seed);

}  // namespace tk::test
