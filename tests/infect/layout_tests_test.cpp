// The PE layout tests: each trait, and the near misses beside it.
#include "infect/layout_tests.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "tests/support/infect_fixtures.h"
#include "tests/support/host_files.h"
#include "tests/support/temp_tree.h"

namespace tk {
namespace {

using test::PeBuilder;
using test::PeSection;
using test::Put16;
using test::Put32;

// Fills the section with 0xCC and overlays `code` at `codeAt`; the code must fit, with codeAt +
// code.size() at most size.
PeSection Section(std::string name, size_t size, std::vector<uint8_t> code = {}, size_t codeAt = 0) {
  PeSection s;
  s.name = std::move(name);
  s.data.assign(size, 0xCC);
  std::copy(code.begin(), code.end(), s.data.begin() + static_cast<std::ptrdiff_t>(codeAt));
  return s;
}

using LayoutTestFn = int (*)(ByteSource&);

// Runs a layout test on an in-memory copy of the file.
int RunOn(LayoutTestFn test, const std::vector<uint8_t>& file) {
  ViewSource source(ByteView(file.data(), file.size()));
  return test(source);
}

struct LayoutCase {
  const char* name;
  std::vector<uint8_t> file;
  int expected;
};

void RunCases(LayoutTestFn test, const std::vector<LayoutCase>& cases) {
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunOn(test, c.file), c.expected);
  }
}

// --- numbered sections ------------------------------------------------------

std::vector<uint8_t> Numbered(std::array<const char*, 3> names, std::vector<uint8_t> entryCode) {
  // Three 0x600-byte sections with the entry 0x10 into the second, where `entryCode` is placed.
  // From the entry to the file's end there are 0x5F0 + 0x600 bytes.
  return PeBuilder()
      .AddSection(Section(names[0], 0x600))
      .AddSection(Section(names[1], 0x600, entryCode, 0x10))
      .AddSection(Section(names[2], 0x600))
      .EntryInSection(1, 0x10)
      .Build();
}

// The cases accept three names that differ only in a final 0, 1 and 2, at the position where the
// first name ends. Packer names of either case are refused. At least 1024 bytes must follow the
// entry, and the entry code is accepted or refused as each case name says.
TEST(LayoutTest, NumberedSections) {
  const std::vector<uint8_t> pushad = {0x60};
  // The entry is 0x300 into a 0x400-byte section, followed by 0x200 more: 0x100 + 0x200 = 768
  // bytes, under 1024.
  std::vector<uint8_t> shortTail = PeBuilder()
                                       .AddSection(Section("nsp0", 0x200))
                                       .AddSection(Section("nsp1", 0x400, pushad, 0x300))
                                       .AddSection(Section("nsp2", 0x200))
                                       .EntryInSection(1, 0x300)
                                       .Build();
  RunCases(HasNumberedSections, {
      {"nsp0 nsp1 nsp2, pushad", Numbered({"nsp0", "nsp1", "nsp2"}, pushad), 1},
      {"packer's own names, upper case", Numbered({"UPX0", "UPX1", "UPX2"}, pushad), 0},
      {"packer's own names, lower case", Numbered({"upx0", "upx1", "upx2"}, pushad), 0},
      {"digit position from the first name", Numbered({"ab0", "xy1", "zz2"}, pushad), 1},
      {"digits not at the first name's end", Numbered({"ab0", "xyz1", "zz2"}, pushad), 0},
      {"eight-byte names without NUL", Numbered({"abcdefg0", "abcdefg1", "abcdefg2"}, pushad), 1},
      {"third name ends in 3", Numbered({"nsp0", "nsp1", "nsp3"}, pushad), 0},
      {"empty first name", Numbered({"", "nsp1", "nsp2"}, pushad), 0},
      {"pushfd", Numbered({"nsp0", "nsp1", "nsp2"}, {0x9C}), 0},
      {"push ebp; mov", Numbered({"nsp0", "nsp1", "nsp2"}, {0x55, 0x8B}), 0},
      {"sub esp, imm", Numbered({"nsp0", "nsp1", "nsp2"}, {0x81, 0xEC}), 0},
      {"mov ebp, esp", Numbered({"nsp0", "nsp1", "nsp2"}, {0x8B, 0xEC}), 0},
      {"push ebp; nop", Numbered({"nsp0", "nsp1", "nsp2"}, {0x55, 0x90}), 1},
      {"fewer than 1024 bytes at the entry", shortTail, 0},
      {"two sections only",
       PeBuilder().AddSection(Section("nsp0", 0x600)).AddSection(Section("nsp1", 0x600, pushad, 0x10))
           .EntryInSection(1, 0x10).Build(), 0},
  });
  // Entry offsets before the file's start or far past its end.
  for (uint32_t entry : {0u, 0xFFFFF000u}) {
    auto file = Numbered({"nsp0", "nsp1", "nsp2"}, pushad);
    // AddressOfEntryPoint sits 16 bytes into the optional header. 0 points into the headers, and
    // 0xFFFFF000 points far past every section.
    Put32(file, 0x80 + 24 + 16, entry);
    EXPECT_EQ(RunOn(HasNumberedSections, file), 0) << entry;
  }
}

// The file with section `index` moved to virtual address `va` with virtual
// size `vsize`, and the entry point set to `entry`.
std::vector<uint8_t> Relocated(std::vector<uint8_t> file, size_t index, uint32_t va, uint32_t vsize, uint32_t entry) {
  // Offsets 8 and 12 of a section table entry hold the virtual size and the virtual address.
  const size_t table = 0x80 + 24 + 224, entryPoint = 0x80 + 24 + 16;
  Put32(file, table + index * 40 + 8, vsize);
  Put32(file, table + index * 40 + 12, va);
  Put32(file, entryPoint, entry);
  return file;
}

// --- packer stub entry ------------------------------------------------------

std::vector<uint8_t> StubCode() {
  // 64 bytes of 0x90 with fixed byte values at offsets 0 to 26 and a 32-bit constant at 43.
  // HasPackerStubEntry must see these exactly.
  std::vector<uint8_t> code(64, 0x90);
  for (auto [at, value] : {std::pair{0, 0x60}, {1, 0x68}, {6, 0x68}, {11, 0x68}, {16, 0xE8}, {21, 0xBE}, {26, 0xB9}}) {
    code[static_cast<size_t>(at)] = static_cast<uint8_t>(value);
  }
  Put32(code, 43, 0x022C1804);
  return code;
}

// The first section has `firstRaw` raw bytes, 0 by default. The second holds `code` at the entry,
// and a nonzero `secondVirtualSize` overrides its virtual size. A fourth section is added when
// `sections` is above 3.
std::vector<uint8_t> Stub(uint32_t entryOffset, std::vector<uint8_t> code = StubCode(), uint32_t secondVirtualSize = 0,
                          size_t firstRaw = 0, size_t sections = 3) {
  PeSection second = Section("b", 0x800, code, entryOffset);
  second.virtualSize = secondVirtualSize;
  PeBuilder pe;
  pe.AddSection(Section("a", firstRaw)).AddSection(second).AddSection(Section("c", 0x400));
  if (sections > 3) pe.AddSection(Section("d", 0x200));
  return pe.EntryInSection(1, entryOffset).Build();
}

// The cases require exactly three sections, a first section without raw data, and an entry
// strictly after the second section's start and before its end. Every stub byte and the constant
// must match.
TEST(LayoutTest, PackerStubEntry) {
  auto badConstant = StubCode();
  // Flips the lowest bit of the constant's first byte.
  badConstant[43] ^= 1;
  auto badByte = StubCode();
  badByte[26] = 0xBA;
  RunCases(HasPackerStubEntry, {
      {"stub inside the second section", Stub(0x10), 1},
      {"entry at the second section's start", Stub(0), 0},
      {"entry at its last byte", Stub(0xFF, StubCode(), 0x100), 1},
      {"entry just past its end", Stub(0x100, StubCode(), 0x100), 0},
      {"first section has raw data", Stub(0x10, StubCode(), 0, 0x200), 0},
      {"four sections", Stub(0x10, StubCode(), 0, 0, 4), 0},
      {"constant off by one bit", Stub(0x10, badConstant), 0},
      {"mov ecx replaced", Stub(0x10, badByte), 0},
      // Section ends are 32-bit: a range that runs past 4 GiB wraps and holds nothing.
      {"second section ending below 4 GiB", Relocated(Stub(0x10), 1, 0xFFFFE000, 0x1000, 0xFFFFE010), 1},
      {"second section running past 4 GiB", Relocated(Stub(0x10), 1, 0xFFFFF000, 0x2000, 0xFFFFF010), 0},
  });
}

// --- protector section ------------------------------------------------------

std::vector<uint8_t> Protected(const char* entryName, const char* otherName = ".text", bool entryInNamed = true) {
  // Two 0x200-byte sections, `otherName` first. The entry is 0x20 into the named section, or into
  // the other when entryInNamed is false.
  return PeBuilder()
      .AddSection(Section(otherName, 0x200))
      .AddSection(Section(entryName, 0x200))
      .EntryInSection(entryInNamed ? 1 : 0, 0x20)
      .Build();
}

TEST(LayoutTest, ProtectorSection) {
  // A name counts when it starts with ".vmp" plus '0' or '1', with case mattering, or with ".Myb"
  // plus 'r' or the high byte shown. The entry point must also lie inside that section.
  RunCases(HasProtectorSection, {
      {".vmp1", Protected(".vmp1"), 1},
      {".vmp0 and more", Protected(".vmp0abc"), 1},
      {".VMP1: case matters", Protected(".VMP1"), 0},
      {".vmpx", Protected(".vmpx"), 0},
      {".Mybr", Protected(".Mybr"), 1},
      {".Myb with a high byte", Protected(".Myb\xF0"), 1},
      {".Mybq", Protected(".Mybq"), 0},
      {".vmp1 without the entry point", Protected(".vmp1", ".text", false), 0},
      {".Mybr without the entry point", Protected(".Mybr", ".text", false), 0},
      {".vmp1 ending below 4 GiB", Relocated(Protected(".vmp1"), 1, 0xFFFFE000, 0x1000, 0xFFFFE020), 1},
      {".vmp1 running past 4 GiB", Relocated(Protected(".vmp1"), 1, 0xFFFFF000, 0x2000, 0xFFFFF020), 0},
      {".vmp1 ending at exactly 4 GiB", Relocated(Protected(".vmp1"), 1, 0xFFFFF000, 0x1000, 0xFFFFF020), 0},
  });
  // The entry point one byte past the section's virtual end.
  auto file = Protected(".vmp1");
  Put32(file, 0x80 + 24 + 16, 0x3000);  // .text at 0x1000, .vmp1 at 0x2000, both 0x1000 long
  EXPECT_EQ(RunOn(HasProtectorSection, file), 0);
  Put32(file, 0x80 + 24 + 16, 0x2FFF);
  EXPECT_EQ(RunOn(HasProtectorSection, file), 1);
}

// --- disguised archive ------------------------------------------------------

std::vector<uint8_t> Disguised(std::vector<uint8_t> overlay, std::array<const char*, 4> names = {".text", ".data", ".idata", ".rsrc"},
                               bool fifth = false) {
  PeBuilder pe;
  for (const char* name : names) pe.AddSection(Section(name, 0x200));
  if (fifth) pe.AddSection(Section(".reloc", 0x200));
  return pe.EntryInSection(0, 0).Overlay(std::move(overlay)).Build();
}

// The cases accept only an archive head whose signature differs from the ordinary one while its
// header checksum, type and marker stay intact. At least 20 bytes must follow the last section,
// and there must be exactly four sections with the names shown; a longer first name still passes.
TEST(LayoutTest, DisguisedArchive) {
  auto altered = test::ArchiveSignature();
  // Flips one bit of the signature's second byte, so the head is no longer the ordinary one.
  altered[1] ^= 0x20;
  const auto head = test::MakeArchiveHead(altered);
  auto cut = head;
  cut.pop_back();
  auto otherType = head;
  otherType[9] = 0x74;
  // Changes the header type at offset 9 and recomputes the 16-bit header checksum over the 11
  // bytes from offset 9, so only the type differs.
  Put16(otherType, 7, static_cast<uint16_t>(Crc32(otherType.data() + 9, 11)));
  auto otherMarker = head;
  // Changes byte 6 while leaving the checksum as it was.
  otherMarker[6] = 0x01;
  RunCases(HasDisguisedArchive, {
      {"altered signature, intact header", Disguised(head), 1},
      {"ordinary archive", Disguised(test::MakeArchiveHead(test::ArchiveSignature())), 0},
      {"header checksum wrong", Disguised(test::MakeArchiveHead(altered, false)), 0},
      {"only 19 bytes after the last section", Disguised(cut), 0},
      {"not the main header", Disguised(otherType), 0},
      {"marker block changed", Disguised(otherMarker), 0},
      {"longer first name", Disguised(head, {".text1", ".data", ".idata", ".rsrc"}), 1},
      {"shorter second name", Disguised(head, {".text", ".dat", ".idata", ".rsrc"}), 0},
      {"five sections", Disguised(head, {".text", ".data", ".idata", ".rsrc"}, true), 0},
  });
}

// --- header block -----------------------------------------------------------

TEST(LayoutTest, UnreadableHeaderBlockFailsEveryTest) {
  auto stub = Stub(0x10);
  std::vector<std::vector<uint8_t>> files;
  files.push_back({});                                              // empty
  files.push_back(std::vector<uint8_t>(stub.begin(), stub.begin() + 63));  // MZ header cut
  auto negative = stub;
  Put32(negative, 0x3C, 0xFFFFFF00u);
  files.push_back(negative);
  auto late = stub;
  // e_lfanew points 1023 bytes before the end, one short of the 1024-byte block.
  Put32(late, 0x3C, static_cast<uint32_t>(late.size() - 1023));  // 1023 bytes left
  files.push_back(late);
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    for (LayoutTestFn test : std::array<LayoutTestFn, 4>{HasNumberedSections, HasPackerStubEntry, HasProtectorSection,
                                                         HasDisguisedArchive}) {
      EXPECT_EQ(RunOn(test, files[i]), 0);
    }
  }
}

TEST(LayoutTest, ByPath) {
  test::TempTree tree;
  test::HostFiles host(tree.root());
  platform::FileSystem& fs = host.fs();
  auto altered = test::ArchiveSignature();
  // A different change to the signature, replacing its first byte, is detected as well.
  altered[0] = 'X';
  EXPECT_EQ(HasNumberedSections(fs, tree.Write("n.exe", Numbered({"nsp0", "nsp1", "nsp2"}, {0x60})).string()), 1);
  EXPECT_EQ(HasPackerStubEntry(fs, tree.Write("s.exe", Stub(0x10)).string()), 1);
  EXPECT_EQ(HasProtectorSection(fs, tree.Write("p.exe", Protected(".vmp1")).string()), 1);
  EXPECT_EQ(HasDisguisedArchive(fs, tree.Write("d.exe", Disguised(test::MakeArchiveHead(altered))).string()), 1);
  const std::string missing = (tree.root() / "missing.exe").string();
  // A missing file gives a sum of 0 across the four path overloads.
  EXPECT_EQ(HasNumberedSections(fs, missing) + HasPackerStubEntry(fs, missing) + HasProtectorSection(fs, missing) +
                HasDisguisedArchive(fs, missing),
            0);
}

}  // namespace
}  // namespace tk
