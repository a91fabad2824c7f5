// Layout traits of the worm's executables, read from the PE header block and
// at most one more small block (entry code or the data behind the last section).
#include "infect/layout_tests.h"

#include <array>
#include <cstdint>

#include "common/crc32.h"
#include "infect/pe_header_block.h"

namespace tk {
namespace {

// Bytes read at the entry point.
constexpr size_t kEntryCodeRead = 1024;
using EntryCode = std::array<uint8_t, kEntryCodeRead>;

bool ReadEntryCode(ByteSource& source, int64_t offset, EntryCode& code) {
  return offset >= 0 && source.ReadAt(static_cast<uint64_t>(offset), code);
}

// Bytes before the first NUL of a section name, 8 when there is none.
size_t NameLength(const SectionHeader& section) {
  for (size_t i = 0; i < section.name.size(); ++i) {
    if (section.name[i] == 0) return i;
  }
  return section.name.size();
}

// The section's end is taken in 32-bit arithmetic, as the header fields are:
// a section whose virtual range runs past 4 GiB wraps to a small end and so
// holds no entry point.
uint32_t VirtualEnd(const SectionHeader& section) {
  return static_cast<uint32_t>(section.virtualAddress + section.virtualSize);
}

bool ContainsEntry(const SectionHeader& section, uint32_t entryPoint) {
  return section.virtualAddress <= entryPoint && entryPoint < VirtualEnd(section);
}

// Openings of ordinary compiled functions: pushfd; push ebp + mov; sub esp, imm;
// mov ebp, esp.
bool OpensLikeOrdinaryFunction(const EntryCode& code) {
  if (code[0] == 0x9C) return true;
  constexpr std::array<std::array<uint8_t, 2>, 3> kOpenings = {{{0x55, 0x8B}, {0x81, 0xEC}, {0x8B, 0xEC}}};
  for (const auto& opening : kOpenings) {
    if (code[0] == opening[0] && code[1] == opening[1]) return true;
  }
  return false;
}

// The stub: pushad, three pushes of imm32, a near call, mov esi, imm32 and
// mov ecx, imm32, and a fixed constant further on.
constexpr uint32_t kStubConstant = 0x022C1804;
constexpr size_t kStubConstantOffset = 43;
struct StubByte {
  size_t offset;
  uint8_t value;
};
constexpr std::array<StubByte, 7> kStubBytes = {{
    {0, 0x60}, {1, 0x68}, {6, 0x68}, {11, 0x68}, {16, 0xE8}, {21, 0xBE}, {26, 0xB9},
}};

bool IsPackerStub(const EntryCode& code) {
  for (const StubByte& b : kStubBytes) {
    if (code[b.offset] != b.value) return false;
  }
  return ByteView(code).U32At(kStubConstantOffset) == kStubConstant;
}

bool IsProtectorName(const SectionHeader& section) {
  const auto& n = section.name;
  if (n[0] != '.') return false;
  if (section.NameStartsWith(".vmp")) return n[4] >= '0' && n[4] <= '9';
  if (section.NameStartsWith(".Myb")) return n[4] >= 0x72;
  return false;
}

// The archive marker block (7 bytes) and main archive header (13 bytes) of
// the 1.5 to 4.x format.
constexpr size_t kArchiveHeadRead = 20;
constexpr std::array<uint8_t, 4> kArchiveSignature = {0x52, 0x61, 0x72, 0x21};
constexpr std::array<uint8_t, 3> kMarkerTail = {0x1A, 0x07, 0x00};
constexpr size_t kMarkerTailOffset = 4;
constexpr size_t kHeaderCrcOffset = 7;
constexpr size_t kHeaderTypeOffset = 9;
constexpr uint8_t kMainHeaderType = 0x73;

bool IsDisguisedArchive(ByteView head) {
  if (!head.EqualsAt(kMarkerTailOffset, kMarkerTail)) return false;
  if (head.U8At(kHeaderTypeOffset) != kMainHeaderType) return false;
  auto checked = head.Sub(kHeaderTypeOffset, kArchiveHeadRead - kHeaderTypeOffset);
  if (!checked) return false;
  if (head.U16At(kHeaderCrcOffset) != static_cast<uint16_t>(Crc32(*checked))) return false;
  return !head.EqualsAt(0, kArchiveSignature);
}

template <typename Test>
int OnFile(platform::FileSystem& fs, std::string_view path, Test test) {
  auto source = FileSource::Open(fs, path);
  return source ? test(*source) : 0;
}

}  // namespace

int HasNumberedSections(ByteSource& source) {
  auto block = PeHeaderBlock::Read(source);
  if (!block || block->sectionCount() < 3) return 0;
  const auto& s = block->sections();
  const size_t length = NameLength(s[0]);
  if (length == 0) return 0;
  const size_t last = length - 1;
  if (s[0].name[last] != '0' || s[1].name[last] != '1' || s[2].name[last] != '2') return 0;
  if ((s[0].name[0] | 0x20) == 'u' && (s[0].name[1] | 0x20) == 'p' && (s[0].name[2] | 0x20) == 'x') return 0;
  // Taken through the second section whether or not the entry point lies in it.
  const int64_t entryOffset =
      int64_t{s[1].rawPointer} - int64_t{s[1].virtualAddress} + int64_t{block->entryPoint()};
  EntryCode code{};
  if (!ReadEntryCode(source, entryOffset, code)) return 0;
  return OpensLikeOrdinaryFunction(code) ? 0 : 1;
}

int HasPackerStubEntry(ByteSource& source) {
  auto block = PeHeaderBlock::Read(source);
  if (!block || block->sectionCount() != 3) return 0;
  const auto& s = block->sections();
  if (s[0].rawSize != 0) return 0;
  const uint32_t entry = block->entryPoint();
  if (!(s[1].virtualAddress < entry && entry < VirtualEnd(s[1]))) return 0;
  const int64_t entryOffset = int64_t{s[1].rawPointer} + (entry - s[1].virtualAddress);
  EntryCode code{};
  if (!ReadEntryCode(source, entryOffset, code)) return 0;
  return IsPackerStub(code) ? 1 : 0;
}

int HasProtectorSection(ByteSource& source) {
  auto block = PeHeaderBlock::Read(source);
  if (!block || block->sectionCount() < 1) return 0;
  for (const SectionHeader& section : block->sections()) {
    if (ContainsEntry(section, block->entryPoint()) && IsProtectorName(section)) return 1;
  }
  return 0;
}

int HasDisguisedArchive(ByteSource& source) {
  auto block = PeHeaderBlock::Read(source);
  if (!block || block->sectionCount() != 4) return 0;
  const auto& s = block->sections();
  if (!s[0].NameStartsWith(".text") || !s[1].NameStartsWith(".data") || !s[2].NameStartsWith(".idata") ||
      !s[3].NameStartsWith(".rsrc")) {
    return 0;
  }
  const uint64_t end = uint64_t{s[3].rawPointer} + s[3].rawSize;
  std::array<uint8_t, kArchiveHeadRead> head{};
  if (end > source.size() || !source.ReadAt(end, head)) return 0;
  return IsDisguisedArchive(ByteView(head)) ? 1 : 0;
}

int HasNumberedSections(platform::FileSystem& fs, std::string_view path) {
  return OnFile(fs, path, [](ByteSource& s) { return HasNumberedSections(s); });
}
int HasPackerStubEntry(platform::FileSystem& fs, std::string_view path) {
  return OnFile(fs, path, [](ByteSource& s) { return HasPackerStubEntry(s); });
}
int HasProtectorSection(platform::FileSystem& fs, std::string_view path) {
  return OnFile(fs, path, [](ByteSource& s) { return HasProtectorSection(s); });
}
int HasDisguisedArchive(platform::FileSystem& fs, std::string_view path) {
  return OnFile(fs, path, [](ByteSource& s) { return HasDisguisedArchive(s); });
}

}  // namespace tk
