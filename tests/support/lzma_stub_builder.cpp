// Synthetic LZMA-stub packed programs for tests.
#include "tests/support/lzma_stub_builder.h"

#include <algorithm>
#include <bitset>
#include <cassert>
#include <random>

#include "tests/support/pe_builder.h"
#include "unpack/lzmastub/stub_checksum.h"

namespace tk::test {
namespace {

// Builders for kVariantChecks rows: Sum checks a checksum over a region, and At checks a single
// byte (length 0).
constexpr StubChecksumTarget Sum(uint16_t offset, uint8_t length, uint32_t value) { return {offset, length, value}; }
constexpr StubChecksumTarget At(uint16_t offset, uint8_t value) { return {offset, 0, value}; }

// The identification checks of the eleven variants, row by row.
const std::vector<StubChecksumTarget> kVariantChecks[kStubVariantCount] = {
    {Sum(0x05, 10, 0x824F1723), Sum(0x10, 33, 0xBA04C6B3), Sum(0x176, 27, 0xC7B5ED4E), Sum(0x196, 9, 0x14D84F77)},
    {Sum(0x07, 9, 0x81C519EE), Sum(0x11, 34, 0xCE574B6C), Sum(0x181, 28, 0x43B96844), Sum(0x1A2, 12, 0xC8CBF5A5)},
    {Sum(0x05, 19, 0x579CF830), Sum(0x1B, 34, 0xCE464B7D), Sum(0x18C, 28, 0x432DE001), Sum(0x1AD, 14, 0xDDC8B498)},
    {Sum(0x05, 22, 0x1855E29B), Sum(0x1C, 34, 0xCE464B7D), Sum(0x18D, 28, 0x432DE001), Sum(0x1AE, 14, 0xDDC8B498)},
    {Sum(0x05, 22, 0x1855E29B), Sum(0x1C, 37, 0x75DD70A0), Sum(0x168, 12, 0x7DA53280), Sum(0x178, 12, 0x1CB01CC8),
     Sum(0x189, 14, 0xDDC8B432)},
    {At(0, 0xBE), Sum(0x173, 17, 0x8784558E), Sum(0x192, 3, 0x0075F134)},
    {Sum(0x0F, 43, 0x25E6C9FB), Sum(0x3B, 36, 0x58EDF5D1), Sum(0x1A4, 29, 0xD81A0F6B), Sum(0x1C6, 9, 0x14D84FFF)},
    {Sum(0x05, 22, 0x216CD817), Sum(0x1C, 37, 0x75DD70A0), Sum(0x168, 12, 0x7DA53280), Sum(0x178, 12, 0x1CB01CC8),
     Sum(0x189, 10, 0x6B6A29AD)},
    {Sum(0x05, 10, 0x82E9E87A), Sum(0x10, 34, 0xCE0D4B36), At(0x196, 0x0D), Sum(0x176, 27, 0xC7B5ED4E),
     Sum(0x19B, 4, 0x2BEC80A5)},
    {Sum(0x05, 22, 0x216B27EF), Sum(0x1C, 37, 0x75DD70A0), Sum(0x168, 12, 0x7DA53280), Sum(0x178, 12, 0x1CB01CC8),
     Sum(0x189, 10, 0x6B6A29AD)},
    {Sum(0x05, 10, 0xBAA9856F), Sum(0x16, 28, 0x85C3FBF3), Sum(0x176, 27, 0xC7B5ED4E), Sum(0x194, 11, 0xFFFAB629)},
};

// The parameter layout each row's stub uses.
enum class Routine { kA, kB, kC, kD, kE, kF, kG, kH };
// Indexed by row. Rows 4, 7 and 9 share routine E, and rows 5 and 10 share routine F, so their
// parameter layouts match and only their checks differ.
constexpr Routine kRowRoutine[kStubVariantCount] = {Routine::kA, Routine::kB, Routine::kC, Routine::kD,
                                                    Routine::kE, Routine::kF, Routine::kG, Routine::kE,
                                                    Routine::kH, Routine::kE, Routine::kF};

uint32_t ChecksumOf(std::span<const uint8_t> code, const StubChecksumTarget& t) {
  return StubChecksum(ByteView(code.data() + t.offset, t.length));
}

// Rounds up to a multiple: (0x1121, 0x1000) gives 0x2000, and an already aligned value stays as it
// is.
uint32_t AlignUp(uint32_t value, uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Reverses byte order: 0x11223344 becomes 0x44332211.
uint32_t ByteSwap(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

// The stub under construction: its bytes and which of them are fixed.
struct StubDraft {
  // Filled with random bytes first. pinned marks the bytes the solver must not change.
  std::array<uint8_t, kStubCodeSize> code{};
  std::vector<bool> pinned = std::vector<bool>(kStubCodeSize, false);

  // Pinning the same value twice is allowed. A different value at a pinned byte trips the assert,
  // so two parts of a recipe cannot silently overwrite each other.
  void Pin(size_t offset, std::span<const uint8_t> bytes) {
    for (size_t k = 0; k < bytes.size(); ++k) {
      assert(!pinned[offset + k] || code[offset + k] == bytes[k]);
      code[offset + k] = bytes[k];
      pinned[offset + k] = true;
    }
  }
  void Pin8(size_t offset, uint8_t value) { Pin(offset, std::span<const uint8_t>(&value, 1)); }
  // A byte the stub's checks may fix: it is left to the solver when it lies
  // in a checked region, and read back afterwards.
  void Soft8(size_t offset, uint8_t value, std::span<const StubChecksumTarget> targets) {
    for (const StubChecksumTarget& t : targets) {
      // A length-0 check covers just its one byte, hence the max with 1. Such a byte stays
      // unpinned so the check's own value wins.
      if (offset >= t.offset && offset < size_t{t.offset} + std::max<size_t>(t.length, 1)) return;
    }
    Pin8(offset, value);
  }
  // Little-endian, lowest byte at offset.
  void Pin32(size_t offset, uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    Pin(offset, bytes);
  }
};

constexpr uint32_t kHeadersSize = 0x400;
constexpr uint32_t kDestSectionRva = 0x1000;
// 0x10 bytes, since the destination starts 0x10 into its section.
constexpr uint32_t kDestLead = kBuiltDestRva - kDestSectionRva;  // section bytes before the destination
constexpr uint32_t kBlockOffset = 0x40;     // parameter block inside the stub section
constexpr uint32_t kStreamAreaOffset = 0x100;
// A nonzero byte in front of the stream. ExpectedUnpackedImage expects the unpacker to zero it.
constexpr uint8_t kBeforeStreamByte = 0xCC;

}  // namespace

// row is not range-checked and must be below kStubVariantCount.
std::span<const StubChecksumTarget> StubVariantChecks(size_t row) { return kVariantChecks[row]; }

bool SolveStubChecksums(std::span<uint8_t> code, std::vector<bool>& pinned,
                        std::span<const StubChecksumTarget> targets) {
  // Single-byte checks go first and pin their bytes, so they drop out of the unknowns below. A
  // pinned byte already holding another value makes the checks unmeetable.
  for (const StubChecksumTarget& t : targets) {
    if (t.length != 0) continue;
    if (pinned[t.offset] && code[t.offset] != t.value) return false;
    code[t.offset] = static_cast<uint8_t>(t.value);
    pinned[t.offset] = true;
  }

  // Unknowns: a flip of each bit of each free byte in some region.
  std::vector<size_t> freeBytes;
  for (const StubChecksumTarget& t : targets) {
    for (size_t k = t.offset; k < size_t{t.offset} + t.length; ++k) {
      if (!pinned[k]) freeBytes.push_back(k);
    }
  }
  // Sorting and removing duplicates turns a byte in overlapping regions into one set of unknowns,
  // shared by every equation that covers it. Unknown f * 8 + b is bit b of freeBytes[f].
  std::sort(freeBytes.begin(), freeBytes.end());
  freeBytes.erase(std::unique(freeBytes.begin(), freeBytes.end()), freeBytes.end());
  // The bitsets are sized for every bit of the stub, which is the most unknowns possible.
  constexpr size_t kMaxUnknowns = kStubCodeSize * 8;
  const size_t unknowns = freeBytes.size() * 8;

  // One equation per checksum bit: the flips' effect (the checksum is
  // linear, so a flip changes it by the checksum of that bit alone) must
  // equal the difference between target and current value.
  struct Equation {
    std::bitset<kMaxUnknowns> coefficients;
    bool rhs = false;
  };
  std::vector<Equation> equations;
  for (const StubChecksumTarget& t : targets) {
    if (t.length == 0) continue;
    // delta is what the free bits must change: the XOR of the wanted and the current checksum.
    const uint32_t delta = t.value ^ ChecksumOf(code, t);
    std::vector<uint8_t> unit(t.length);
    std::vector<uint32_t> column(unknowns, 0);
    for (size_t f = 0; f < freeBytes.size(); ++f) {
      const size_t at = freeBytes[f];
      if (at < t.offset || at >= size_t{t.offset} + t.length) continue;
      for (unsigned b = 0; b < 8; ++b) {
        std::fill(unit.begin(), unit.end(), 0);
        // A region-sized buffer with only this bit set, at the byte's position within this region,
        // gives that bit's effect on this region's checksum. Bytes outside the region keep a zero
        // column.
        unit[at - t.offset] = static_cast<uint8_t>(1u << b);
        column[f * 8 + b] = StubChecksum(ByteView(unit.data(), unit.size()));
      }
    }
    // Bit i of every column and of delta forms equation i, giving 32 equations per checked region.
    for (unsigned bit = 0; bit < 32; ++bit) {
      Equation e;
      for (size_t u = 0; u < unknowns; ++u) e.coefficients[u] = ((column[u] >> bit) & 1) != 0;
      e.rhs = ((delta >> bit) & 1) != 0;
      equations.push_back(e);
    }
  }

  // Gaussian elimination over GF(2).
  std::vector<size_t> pivotColumn;
  size_t rank = 0;
  // Full reduction: the pivot row is cleared from every other row, above as well as below. Each
  // pivot row therefore ends with its pivot as its only pivot-column coefficient. The loop stops
  // early once every equation holds a pivot.
  for (size_t col = 0; col < unknowns && rank < equations.size(); ++col) {
    size_t pivot = rank;
    while (pivot < equations.size() && !equations[pivot].coefficients[col]) ++pivot;
    if (pivot == equations.size()) continue;
    std::swap(equations[rank], equations[pivot]);
    for (size_t r = 0; r < equations.size(); ++r) {
      if (r != rank && equations[r].coefficients[col]) {
        equations[r].coefficients ^= equations[rank].coefficients;
        equations[r].rhs = equations[r].rhs != equations[rank].rhs;
      }
    }
    pivotColumn.push_back(col);
    ++rank;
  }
  // Rows past the rank have no coefficients left, so a 1 on their right side means 0 = 1.
  for (size_t r = rank; r < equations.size(); ++r) {
    if (equations[r].rhs) return false;  // inconsistent
  }
  // Unknowns without a pivot stay 0 (no flip), so each pivot unknown equals its row's right side
  // and is flipped when that is 1.
  for (size_t r = 0; r < rank; ++r) {
    if (!equations[r].rhs) continue;
    const size_t u = pivotColumn[r];
    code[freeBytes[u / 8]] ^= static_cast<uint8_t>(1u << (u % 8));
  }

  // Every byte of every region is pinned, single-byte checks included, and each sum is checked
  // again on the final bytes.
  for (const StubChecksumTarget& t : targets) {
    for (size_t k = t.offset; k < size_t{t.offset} + std::max<size_t>(t.length, 1); ++k) pinned[k] = true;
    if (t.length != 0 && ChecksumOf(code, t) != t.value) return false;
  }
  return true;
}

std::optional<LzmaStubBuild> BuildLzmaStubFile(const LzmaStubRecipe& recipe) {
  // The stream must hold its leading zero byte and at least one more.
  assert(recipe.row < kStubVariantCount && recipe.stream.size() >= 2);
  const uint32_t ib = recipe.imageBase;
  // The leading zero is not stored in the file, so a 100-byte stream places 99 bytes.
  const uint32_t streamTail = static_cast<uint32_t>(recipe.stream.size() - 1);  // without the leading zero

  LzmaStubBuild b;
  b.lfanew = recipe.lfanew;
  b.destSectionRva = kDestSectionRva;
  // Destination lead, data and 16 spare bytes, rounded up to 16: destSize 0x100 gives 0x120.
  b.destSectionSize = AlignUp(kDestLead + recipe.destSize + 0x10, 0x10);
  const uint32_t destRva = kDestSectionRva + kDestLead;
  // The stub section starts on the next page after the destination section: 0x1000 + 0x120 rounds
  // to 0x2000, putting the parameter block at 0x2040.
  const uint32_t stubSection = AlignUp(kDestSectionRva + b.destSectionSize, 0x1000);
  b.paramBlock = stubSection + kBlockOffset;

  // Where the stream and the stub go.
  uint32_t sourceRva = 0;
  uint32_t contentEnd = 0;
  uint32_t imageSize = 0;
  // Stream in the DOS header: it starts at RVA 2 and must end by 0x3C, where e_lfanew is written.
  if (recipe.streamInHeaders) {
    assert(2 + streamTail <= 0x3C);
    sourceRva = 2;
    b.entryPoint = stubSection + kStreamAreaOffset;
    contentEnd = b.entryPoint + kStubCodeSize;
    imageSize = contentEnd + recipe.slackAfterStub;
  } else if (recipe.streamAtImageEnd) {
    b.entryPoint = stubSection + kStreamAreaOffset;
    sourceRva = b.entryPoint + kStubCodeSize + 0x10;
    contentEnd = sourceRva + streamTail;
    imageSize = contentEnd;
  } else {
    sourceRva = stubSection + kStreamAreaOffset + 1;
    b.entryPoint = AlignUp(sourceRva + streamTail, 0x10) + 0x10;
    contentEnd = b.entryPoint + kStubCodeSize;
    imageSize = contentEnd + recipe.slackAfterStub;
  }
  // A given SizeOfImage may cut into the stream's region, so the file's contents then end where
  // the image does. The stub must still fit.
  if (recipe.imageSize) imageSize = *recipe.imageSize;
  assert(b.entryPoint + kStubCodeSize <= imageSize);
  contentEnd = std::min(contentEnd, imageSize);

  LzmaStubParams& p = b.params;
  p.lc = static_cast<uint8_t>(recipe.lc);
  // The override changes only the stored parameter; the stream is still placed at sourceRva.
  p.sourceRva = recipe.sourceRvaOverride.value_or(sourceRva);
  p.destRva = destRva;
  p.destSize = recipe.destSize;
  p.entryRva = recipe.entryRva.value_or(destRva + 0x10);
  p.callCount = recipe.callCount;
  p.marker = recipe.marker;
  p.highByte = recipe.highByte;
  // Stays -4 unless the routine (A, F or G) stores the recipe's addend.
  p.filterAddend = -4;

  // The stub: random bytes, then the parameters, the code the recognition
  // looks for and the test's own bytes pinned, then the checks solved.
  StubDraft stub;
  // Deterministic per seed and row, so a recipe always builds the same file.
  std::mt19937 rng(recipe.seed * 7919u + static_cast<uint32_t>(recipe.row));
  for (uint8_t& byte : stub.code) byte = static_cast<uint8_t>(rng());

  // Checks of the other rows join the same system, giving a stub that passes several variants.
  std::vector<StubChecksumTarget> targets(kVariantChecks[recipe.row].begin(), kVariantChecks[recipe.row].end());
  for (size_t row : recipe.alsoMatchRows) {
    targets.insert(targets.end(), kVariantChecks[row].begin(), kVariantChecks[row].end());
  }

  std::vector<uint8_t> image(imageSize, 0);
  auto put32 = [&](uint32_t rva, uint32_t value) {
    assert(size_t{rva} + 4 <= image.size());
    for (size_t k = 0; k < 4; ++k) image[rva + k] = static_cast<uint8_t>(value >> (8 * k));
  };
  const uint32_t o = b.paramBlock;
  size_t markerAt = 0;
  size_t highByteAt = 0;
  // Virtual address of the destination's end.
  const uint32_t endValue = recipe.destSize + destRva + ib;
  // Each routine stores the same values in its own places. The stub's bytes hold the block's
  // address or a value derived from it. The stream and destination addresses, the end address and
  // the call count (plus one for C, D, E and H) go into the image around o, except E's count,
  // which goes into the stub. markerAt and highByteAt are where that routine's stub holds the
  // marker and high byte.
  switch (kRowRoutine[recipe.row]) {
    case Routine::kA: {
      const uint32_t o2 = o + 16;  // k = 1 * 4 + 12
      stub.Pin32(1, ib + o);
      put32(o + 4, 1);
      put32(o + 8, ib + p.sourceRva);
      put32(o2, ib + destRva);
      put32(o2 + 32, static_cast<uint32_t>(recipe.filterAddend) + destRva + ib);
      put32(o2 + 48, endValue);
      put32(o2 + 52, recipe.callCount);
      markerAt = 0x191;
      highByteAt = 0x195;
      p.filterAddend = recipe.filterAddend;
      break;
    }
    case Routine::kB: {
      const uint32_t o2 = o + 4 * 2 + 4;
      stub.Pin32(3, ib + o - 4);
      stub.Pin8(1, 2);
      put32(o, ib + p.sourceRva);
      put32(o2, ib + destRva);
      put32(o2 + 32, endValue);
      put32(o2 + 36, recipe.callCount);
      markerAt = 0x19D;
      highByteAt = 0x1A1;
      break;
    }
    case Routine::kC:
    case Routine::kD: {
      const bool c = kRowRoutine[recipe.row] == Routine::kC;
      stub.Pin32(1, ib + o);
      put32(o + 4, ib + p.sourceRva);
      put32(o + 8, ib + destRva);
      put32(o + 40, endValue);
      put32(o + 44, recipe.callCount + 1);
      markerAt = c ? 0x1A8 : 0x1A9;
      highByteAt = c ? 0x1AC : 0x1AD;
      break;
    }
    case Routine::kE:
      stub.Pin32(1, ib + o);
      put32(o + 4, ib + p.sourceRva);
      put32(o + 8, ib + destRva);
      put32(o - 24, endValue);
      stub.Pin32(0x174, recipe.callCount + 1);
      markerAt = 0x184;
      highByteAt = 0x188;
      break;
    case Routine::kF:
      stub.Pin32(1, ib + o);
      put32(o + 8, ib + p.sourceRva);
      put32(o + 40, ib + destRva);
      put32(o + 88, endValue);
      put32(o + 92, recipe.callCount);
      put32(o + 72, static_cast<uint32_t>(recipe.filterAddend) + destRva + ib);
      markerAt = 0x191;
      highByteAt = 0x195;
      p.filterAddend = recipe.filterAddend;
      break;
    case Routine::kG:
      // Derived from the layout as the distance from the parameter block to 22 bytes into the
      // stub. For example, entry 0x2170 and block 0x2040 give 0x146.
      p.orMask = b.entryPoint + 22 - o;
      stub.Pin32(6, p.orMask);
      put32(o, ib + destRva);
      put32(o + 76, ib + p.sourceRva);
      put32(o + 24, static_cast<uint32_t>(recipe.filterAddend) + destRva + ib);
      put32(o + 40, endValue);
      put32(o + 68, recipe.callCount);
      markerAt = 0x1C1;
      highByteAt = 0x1C5;
      p.filterAddend = recipe.filterAddend;
      break;
    case Routine::kH:
      stub.Pin32(1, ib + o);
      put32(o + 8, ib + p.sourceRva);
      put32(o + 40, ib + destRva);
      put32(o + 88, endValue);
      put32(o + 92, recipe.callCount + 1);
      markerAt = 0x191;
      highByteAt = 0x195;
      // Only routine H takes orMask from the recipe.
      stub.Pin32(0x197, recipe.orMask);
      p.orMask = recipe.orMask;
      break;
  }

  // Inside a checked region these bytes are left to the solver, and their values are read back
  // into params after solving.
  stub.Soft8(markerAt, recipe.marker, targets);
  stub.Soft8(highByteAt, recipe.highByte, targets);

  // Byte 6 carries lc, and bytes 7 and 8 select one of the two literal-code forms.
  const uint8_t literalCode[12] = {0x0F, 0xB6, 0x5F, 0xFF, 0xC1, 0xE3, static_cast<uint8_t>(recipe.lc),
                                   static_cast<uint8_t>(recipe.xorLiteralForm ? 0x32 : 0xB3),
                                   static_cast<uint8_t>(recipe.xorLiteralForm ? 0xDB : 0x00), 0x8D, 0x1C, 0x5B};
  stub.Pin(recipe.literalCodeOffset, literalCode);
  const uint8_t filterLoop[5] = {0x04, 0x18, 0x3C, 0x02, 0x73};
  stub.Pin(recipe.filterLoopOffset, filterLoop);
  // Displacement stored in bytes 6 to 9 of the sequence, measured from the RVA 10 bytes into it.
  // For example, entryRva 0x1020, stub at 0x2170 and offset 0x220 give 0x1020 - 0x239A =
  // 0xFFFFEC86.
  const uint32_t rel = p.entryRva - (b.entryPoint + recipe.importLoopOffset + 10);
  const uint8_t importLoop[14] = {0x46, 0xAD, 0x85, 0xC0, 0x0F, 0x84, static_cast<uint8_t>(rel),
                                  static_cast<uint8_t>(rel >> 8), static_cast<uint8_t>(rel >> 16),
                                  static_cast<uint8_t>(rel >> 24), 0x56, 0x97, 0xFF, 0x53};
  stub.Pin(recipe.importLoopOffset, importLoop);
  // Pinned after the fixed code, so a clash with it trips Pin's assert.
  for (const auto& [offset, bytes] : recipe.extraStubBytes) stub.Pin(offset, bytes);

  // The solver may change any unpinned byte in a checked region, while bytes outside every region
  // keep their random values.
  if (!SolveStubChecksums(stub.code, stub.pinned, targets)) return std::nullopt;
  b.stub = stub.code;
  // Reading back covers both outcomes of Soft8: the recipe's value, or the one the solver left.
  p.marker = stub.code[markerAt];
  p.highByte = stub.code[highByteAt];

  // The memory image: headers, the destination section's bytes, the stub
  // section (parameter block, stream, stub).
  const uint32_t nt = recipe.lfanew;
  image[0] = 'M';
  image[1] = 'Z';
  put32(0x3C, nt);
  put32(nt, 0x00004550);
  image[nt + 4] = 0x4C;  // i386
  image[nt + 5] = 0x01;
  image[nt + 6] = 2;     // sections
  image[nt + 20] = 0xE0;  // SizeOfOptionalHeader
  image[nt + 22] = 0x0F;
  image[nt + 23] = 0x01;
  image[nt + 24] = 0x0B;  // PE32
  image[nt + 25] = 0x01;
  // Standard PE32 fields relative to the signature: entry point at 0x28, image base 0x34, section
  // and file alignment at 0x38 and 0x3C, SizeOfImage 0x50, SizeOfHeaders 0x54, subsystem 0x5C and
  // the data-directory count 0x74.
  put32(nt + 0x28, b.entryPoint);
  put32(nt + 0x34, ib);
  put32(nt + 0x38, 0x1000);
  put32(nt + 0x3C, 0x200);
  put32(nt + 0x50, imageSize);
  put32(nt + 0x54, kHeadersSize);
  image[nt + 0x5C] = 2;
  put32(nt + 0x74, 16);
  // The section table follows the signature, the 20-byte file header and the 0xE0-byte optional
  // header.
  const uint32_t table = nt + 24 + 0xE0;
  // The destination section's raw data lies past the part of the file read flat.
  const uint32_t fileTail = AlignUp(std::max(imageSize, contentEnd), 0x200);
  const char stubName[8] = {'.', 's', 't', 'u', 'b', 0, 0, 0};
  const char destName[8] = {'.', 'd', 'e', 's', 't', 0, 0, 0};
  std::copy(stubName, stubName + 8, image.begin() + table);
  // Stub section: virtual size runs to the image's end, raw size to contentEnd, and the raw offset
  // equals its RVA because the file is the image laid flat.
  put32(table + 8, imageSize - stubSection);
  put32(table + 12, stubSection);
  put32(table + 16, contentEnd - stubSection);
  put32(table + 20, stubSection);
  put32(table + 36, 0xE0000060);
  std::copy(destName, destName + 8, image.begin() + table + 40);
  // Destination section: raw size equals virtual size, with its raw data at fileTail.
  put32(table + 40 + 8, b.destSectionSize);
  put32(table + 40 + 12, kDestSectionRva);
  put32(table + 40 + 16, b.destSectionSize);
  put32(table + 40 + 20, fileTail);
  put32(table + 40 + 36, 0xE0000060);

  // In the header layout this is RVA 1, the 'Z' of the signature, which is left unchanged.
  const uint32_t streamByteBefore = sourceRva - 1;
  if (!recipe.streamInHeaders) image[streamByteBefore] = kBeforeStreamByte;
  // The stream without its leading zero.
  std::copy(recipe.stream.begin() + 1, recipe.stream.end(), image.begin() + sourceRva);
  std::copy(stub.code.begin(), stub.code.end(), image.begin() + b.entryPoint);

  // The file: the image flat up to the end of the stub section's contents,
  // except the destination section, whose raw data lies past everything the
  // loader's flat copy reads, so that only its section entry places it.
  b.file.assign(image.begin(), image.begin() + contentEnd);
  // The destination's place in the flat copy stays zero, while its real bytes, all recipe.fill,
  // are appended at fileTail. The image gets the same fill so it shows what the loader maps.
  std::fill(b.file.begin() + kDestSectionRva, b.file.begin() + kDestSectionRva + b.destSectionSize, 0);
  b.file.resize(fileTail, 0);
  b.file.insert(b.file.end(), b.destSectionSize, recipe.fill);
  std::fill(image.begin() + kDestSectionRva, image.begin() + kDestSectionRva + b.destSectionSize, recipe.fill);
  b.image = std::move(image);
  return b;
}

std::vector<uint8_t> ExpectedUnpackedImage(const LzmaStubBuild& build, std::span<const uint8_t> plain) {
  std::vector<uint8_t> image = build.image;
  const LzmaStubParams& p = build.params;
  // Uses the stored sourceRva, so an override moves the zeroed byte too.
  image[p.sourceRva - 1] = 0;
  // plain is cut to destSize. A shorter plain leaves the rest of the destination as fill bytes.
  std::copy(plain.begin(), plain.begin() + std::min<size_t>(plain.size(), p.destSize), image.begin() + p.destRva);
  // entryRva goes into the PE entry-point field.
  Put32(image, build.lfanew + 0x28, p.entryRva);
  return image;
}

FilteredCode MakeFilteredCode(size_t size, uint32_t calls, const LzmaStubParams& params, bool littleEndianForm,
                              uint32_t seed) {
  std::mt19937 rng(seed);
  // Filler drawn from a few common instruction bytes, never an opcode the
  // restoring looks at.
  static constexpr uint8_t kFiller[] = {0x55, 0x8B, 0xEC, 0x83, 0xC4, 0x50, 0x51, 0x33, 0xC0, 0xC3, 0x89, 0x45,
                                        0xFC, 0x74, 0x0A, 0x00, 0xFF, 0x15, 0x8D, 0x4D};
  FilteredCode out;
  out.plain.resize(size);
  // Filler comes first. Both buffers then get the same opcodes, and only the operands differ.
  for (uint8_t& byte : out.plain) byte = kFiller[rng() % sizeof(kFiller)];
  out.filtered = out.plain;
  // Under 16 bytes or with no calls, filtered equals plain.
  if (size < 16 || calls == 0) return out;
  const size_t usable = size - 6;  // opcodes must lie before the last five bytes
  // Call c lies in its own slice of step bytes, with its opcode at most step - 5 into it, so its
  // four operand bytes end inside the slice. For example, size 1006 and 10 calls give step 100 and
  // opcodes at c * 100 + 0..95.
  const size_t step = usable / calls;
  assert(step >= 5);
  for (uint32_t c = 0; c < calls; ++c) {
    const size_t at = c * step + rng() % (step - 4);
    const uint32_t operandOffset = static_cast<uint32_t>(at + 1);
    // Random upper 24 bits with highByte in the low byte. The filtered operand keeps those bits
    // and swaps the low byte for the marker, so restoring needs highByte back.
    const uint32_t unmarked = (rng() & 0xFFFFFF00u) | params.highByte;
    const uint32_t marked = (unmarked & 0xFFFFFF00u) | params.marker;
    // plain holds the operand relative to operandOffset, the operand's position in the buffer. The
    // little-endian form goes through orMask and destRva; the other form is byte-swapped and adds
    // filterAddend.
    const uint32_t original = littleEndianForm
                                  ? (unmarked | params.orMask) - params.destRva - operandOffset
                                  : ByteSwap(unmarked) + static_cast<uint32_t>(params.filterAddend) - operandOffset;
    const uint8_t opcode = (rng() & 1) != 0 ? 0xE8 : 0xE9;
    out.plain[at] = opcode;
    out.filtered[at] = opcode;
    Put32(out.plain, operandOffset, original);
    Put32(out.filtered, operandOffset, marked);
    ++out.calls;
  }
  return out;
}

}  // namespace tk::test
