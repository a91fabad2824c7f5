// Import rebuilding on small hand-built images: the section's exact layout,
// both encodings' entry kinds, and the failures.
#include "unpack/fsg/fsg_imports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/byte_view.h"
#include "tests/support/pe_builder.h"
#include "tests/support/pe_reader.h"
#include "unpack/fsg/fsg_pe.h"

namespace tk {
namespace {

using fsg::FsgError;
using test::Put32;

constexpr uint32_t kImageBase = 0x400000;
constexpr uint32_t kImageSize = 0x2000;
constexpr uint32_t kListRva = 0x1000;
constexpr uint32_t kIatRva = 0x1800;

// Headers of a file without sections (0x200 bytes, section table at 0x178),
// grown to an image of kImageSize bytes; the import list goes at kListRva.
fsg::FsgContext BareImage(const std::vector<uint8_t>& list) {
  fsg::FsgContext ctx;
  ctx.buffer = test::PeBuilder().ImageBase(kImageBase).Build();
  ctx.buffer.resize(kImageSize, 0);
  std::copy(list.begin(), list.end(), ctx.buffer.begin() + kListRva);
  EXPECT_TRUE(fsg::LocatePeHeaders(ctx));
  return ctx;
}

fsg::FsgStubState Stub(int variant) {
  fsg::FsgStubState stub;
  stub.variant = variant;
  stub.importData = kListRva;
  return stub;
}

void AppendU32(std::vector<uint8_t>& out, uint32_t value) { Put32(out, out.size(), value); }
void AppendText(std::vector<uint8_t>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

uint32_t U32At(const std::vector<uint8_t>& bytes, size_t offset) { return *ByteView(bytes.data(), bytes.size()).U32At(offset); }

TEST(FsgImports, ByteCodedSectionLayout) {
  // One library, name of 12 characters, two names of 5 and 7 (stored with
  // the first character shifted up by 2), then the end mark.
  std::vector<uint8_t> list{0x00};
  AppendU32(list, kImageBase + kIatRva);
  AppendText(list, "ABCDEFGH.DLL");
  AppendText(list, "Clpha");  // "Alpha"
  AppendText(list, "Dravo12");  // "Bravo12"
  list.push_back(2);
  fsg::FsgContext ctx = BareImage(list);
  fsg::FsgStubState stub = Stub(133);
  ASSERT_TRUE(fsg::RebuildFsgImports(ctx, stub));

  // 40 descriptor bytes + 13 + 8 + 10 = 71 bytes, one alignment unit.
  std::vector<uint8_t> expected(0x1000, 0);
  Put32(expected, 12, kImageSize + 40);
  Put32(expected, 16, kIatRva);
  const std::string strings = std::string("ABCDEFGH.DLL\0", 13) + std::string("\0\0Alpha\0", 8) +
                              std::string("\0\0Bravo12\0", 10);
  std::copy(strings.begin(), strings.end(), expected.begin() + 40);
  EXPECT_EQ(stub.importSection, expected);
  EXPECT_EQ(U32At(ctx.buffer, kIatRva), kImageSize + 53);
  EXPECT_EQ(U32At(ctx.buffer, kIatRva + 4), kImageSize + 61);
  EXPECT_EQ(U32At(ctx.buffer, kIatRva + 8), 0u);  // nothing after the last import
  EXPECT_EQ(ctx.buffer[kListRva + 18], 'A');
  EXPECT_EQ(ctx.buffer[kListRva + 24], 'B');

  const auto pe = test::ReadPeSummary(ctx.buffer);
  ASSERT_TRUE(pe);
  ASSERT_EQ(pe->sections.size(), 1u);
  EXPECT_EQ(pe->sections[0].name, "Myidata");
  EXPECT_EQ(pe->sections[0].virtualAddress, kImageSize);
  EXPECT_EQ(pe->sections[0].pointerToRawData, kImageSize);
  EXPECT_EQ(pe->sections[0].virtualSize, 0x1000u);
  EXPECT_EQ(pe->sections[0].sizeOfRawData, 0x1000u);
  EXPECT_EQ(pe->sections[0].characteristics, 0xC0000040u);
  EXPECT_EQ(pe->importRva, kImageSize);
  EXPECT_EQ(pe->importSize, 0x1000u);  // the whole section, not the descriptors
}

TEST(FsgImports, Variant131MarksAndNameShift) {
  // Ordinal mark 2 (six bytes), a name stored as 0x4E 0x6F for "Ko", a
  // library end, an empty second library, and the end mark 3.
  std::vector<uint8_t> list{0xFF};
  AppendU32(list, kImageBase + kIatRva);
  AppendText(list, "L.DLL");
  list.push_back(2);
  AppendU32(list, 0x1234);
  list.push_back(0xEE);
  const size_t nameAt = list.size();
  list.insert(list.end(), {0x4E, 0x6F, 0x00, 0x01});
  AppendU32(list, kImageBase + kIatRva + 0x10);
  AppendText(list, "M.DLL");
  list.push_back(3);
  fsg::FsgContext ctx = BareImage(list);
  fsg::FsgStubState stub = Stub(131);
  ASSERT_TRUE(fsg::RebuildFsgImports(ctx, stub));
  EXPECT_EQ(ctx.buffer[kListRva + nameAt], 0x4B);

  ctx.buffer.insert(ctx.buffer.end(), stub.importSection.begin(), stub.importSection.end());
  const auto imports = test::ReadImports(ctx.buffer, kImageSize);
  ASSERT_TRUE(imports);
  ASSERT_EQ(imports->size(), 2u);
  EXPECT_EQ((*imports)[0].name, "L.DLL");
  ASSERT_EQ((*imports)[0].functions.size(), 2u);
  EXPECT_EQ((*imports)[0].functions[0].ordinal, 0x1234u);
  EXPECT_EQ((*imports)[0].functions[1].name, "Ko");
  EXPECT_EQ((*imports)[1].name, "M.DLL");
  EXPECT_EQ((*imports)[1].firstThunk, kIatRva + 0x10);
  EXPECT_TRUE((*imports)[1].functions.empty());
}

TEST(FsgImports, WordListEntries) {
  // Two library headers back to back; the first IAT holds ordinal value 5, a
  // name reference and the library end, the second only the list end.
  std::vector<uint8_t> list;
  AppendU32(list, kImageBase + kIatRva);
  AppendU32(list, kImageBase + kListRva + 0x100);
  AppendU32(list, kImageBase + kIatRva + 0x10);
  AppendU32(list, kImageBase + kListRva + 0x110);
  list.resize(0x300, 0);
  const std::string w = "W.DLL", e = "E.DLL", fn = "\x01" "Fn";
  std::copy(w.begin(), w.end(), list.begin() + 0x100);
  std::copy(e.begin(), e.end(), list.begin() + 0x110);
  std::copy(fn.begin(), fn.end(), list.begin() + 0x200);
  fsg::FsgContext ctx = BareImage(list);
  Put32(ctx.buffer, kIatRva, 5);
  Put32(ctx.buffer, kIatRva + 4, kImageBase + kListRva + 0x200);  // the name starts one byte later
  Put32(ctx.buffer, kIatRva + 8, 0x7FFFFFFF);
  Put32(ctx.buffer, kIatRva + 0x10, 0xFFFFFFFF);
  fsg::FsgStubState stub = Stub(200);
  ASSERT_TRUE(fsg::RebuildFsgImports(ctx, stub));

  EXPECT_EQ(U32At(ctx.buffer, kIatRva), 0x80000006u);
  EXPECT_EQ(U32At(ctx.buffer, kIatRva + 4), kImageSize + 60 + 6);  // three descriptors, "W.DLL"
  EXPECT_EQ(U32At(ctx.buffer, kIatRva + 8), 0u);
  EXPECT_EQ(U32At(ctx.buffer, kIatRva + 0x10), 0u);
  ctx.buffer.insert(ctx.buffer.end(), stub.importSection.begin(), stub.importSection.end());
  const auto imports = test::ReadImports(ctx.buffer, kImageSize);
  ASSERT_TRUE(imports);
  ASSERT_EQ(imports->size(), 2u);
  ASSERT_EQ((*imports)[0].functions.size(), 2u);
  EXPECT_EQ((*imports)[0].functions[1].name, "Fn");
  EXPECT_EQ((*imports)[1].name, "E.DLL");
  EXPECT_TRUE((*imports)[1].functions.empty());
}

TEST(FsgImports, Failures) {
  std::vector<uint8_t> good{0x00};
  AppendU32(good, kImageBase + kIatRva);
  AppendText(good, "A.DLL");
  AppendText(good, "Cb");
  good.push_back(2);

  struct Case {
    const char* name;
    std::vector<uint8_t> list;
    void (*damage)(fsg::FsgContext&, fsg::FsgStubState&);
    FsgError expected;
  };
  const Case cases[] = {
      {"no import data", good, [](fsg::FsgContext&, fsg::FsgStubState& s) { s.importData.reset(); },
       FsgError::kNoImportData},
      {"list runs off the image", good,
       [](fsg::FsgContext&, fsg::FsgStubState& s) { s.importData = kImageSize - 3; }, FsgError::kBadImportData},
      {"IAT outside the image", good,
       [](fsg::FsgContext& c, fsg::FsgStubState&) { Put32(c.buffer, kListRva + 1, 0x10000000); },
       FsgError::kBadImportData},
      {"name without its NUL", {},
       [](fsg::FsgContext& c, fsg::FsgStubState& s) {
         std::fill(c.buffer.end() - 8, c.buffer.end(), uint8_t{'a'});
         s.importData = kImageSize - 13;
       },
       FsgError::kBadImportData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsg::FsgContext ctx = BareImage(c.list);
    fsg::FsgStubState stub = Stub(133);
    c.damage(ctx, stub);
    const auto rebuilt = fsg::RebuildFsgImports(ctx, stub);
    ASSERT_FALSE(rebuilt);
    EXPECT_EQ(rebuilt.error().code, c.expected);
  }
}

TEST(FsgImports, ListsThatWouldBuildAHugeSectionAreRefused) {
  // Word-list libraries may all name one long string and share one table:
  // 200 headers naming a 64 KiB name make a 13 MiB section, 300 would make
  // 19 MiB, past the limit.
  for (uint32_t libraries : {200u, 300u}) {
    SCOPED_TRACE(libraries);
    fsg::FsgContext ctx = BareImage({});
    ctx.buffer.resize(0x30000, 0);
    const uint32_t nameRva = 0x10000, iatRva = 0x0F00, lastIatRva = 0x0F10;
    std::fill(ctx.buffer.begin() + nameRva, ctx.buffer.begin() + nameRva + 0x10000, uint8_t{'a'});
    Put32(ctx.buffer, iatRva, 0x7FFFFFFF);
    Put32(ctx.buffer, lastIatRva, 0xFFFFFFFF);
    for (uint32_t i = 0; i < libraries; ++i) {
      Put32(ctx.buffer, kListRva + 8 * i, kImageBase + (i + 1 < libraries ? iatRva : lastIatRva));
      Put32(ctx.buffer, kListRva + 8 * i + 4, kImageBase + nameRva);
    }
    fsg::FsgStubState stub = Stub(200);
    const auto rebuilt = fsg::RebuildFsgImports(ctx, stub);
    if (libraries == 200) {
      ASSERT_TRUE(rebuilt);
      EXPECT_EQ(stub.importSection.size(), 0xC82000u);  // 20 * 201 + 200 * 65537 bytes, rounded up
    } else {
      ASSERT_FALSE(rebuilt);
      EXPECT_EQ(rebuilt.error().code, FsgError::kBadImportData);
      EXPECT_TRUE(stub.importSection.empty());
    }
  }
}

TEST(FsgImports, SectionHeaderSlotMustFitInTheImage) {
  // The section table is at 0x178; the slot for the new header is at
  // 0x178 + 40 * NumberOfSections and must end inside the image.
  std::vector<uint8_t> list{0x00};
  AppendU32(list, kImageBase + kIatRva);
  AppendText(list, "A.DLL");
  list.push_back(2);
  const uint32_t lastFitting = (kImageSize - 0x178 - 40) / 40;
  for (uint32_t sections : {lastFitting, lastFitting + 1}) {
    SCOPED_TRACE(sections);
    fsg::FsgContext ctx = BareImage(list);
    test::Put16(ctx.buffer, ctx.pe.fileHeader + 2, static_cast<uint16_t>(sections));
    fsg::FsgStubState stub = Stub(133);
    EXPECT_EQ(static_cast<bool>(fsg::RebuildFsgImports(ctx, stub)), sections == lastFitting);
  }
}

}  // namespace
}  // namespace tk
