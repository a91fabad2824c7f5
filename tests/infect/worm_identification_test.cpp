// The identification pipeline: its size window, the order of its steps, the
// unpacked-candidate file and the two signature passes.
#include "infect/worm_identification.h"

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "common/crc32.h"
#include "infect/byte_source.h"
#include "infect/layout_tests.h"
#include "infect/pe_resources.h"
#include "platform/file_system.h"
#include "tests/support/infect_fixtures.h"
#include "tests/support/test_platform.h"
#include "tests/support/pe_builder.h"
#include "tests/support/signature_sets.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_marker.h"
#include "tests/support/worm_files.h"

namespace tk {
namespace {

using test::AsText;

// Gives the host file system the tree's "tmp" folder as its temporary folder, so the unpacked
// candidate "!!tntmp.unp" can be read back through the tree. Members are built in declaration
// order: filesOwner before files, and context last, after the objects it refers to.
struct IdentifyFixture {
  test::TempTree tree;
  std::unique_ptr<platform::FileSystem> filesOwner = test::NewHostFileSystem({}, tree.Folder("tmp").string());
  platform::FileSystem& files = *filesOwner;
  LoadedSignatures signatures = test::LoadShippedSignatures();
  KnownSampleTable known;
  std::vector<uint8_t> buffer;
  IdentifyContext context{files, known, buffer};

  std::string Put(const std::string& name, const std::vector<uint8_t>& bytes) {
    return tree.Write(name, bytes).string();
  }
  WormEvidence Identify(const std::string& path) {
    return IdentifyWorm(context, signatures.matcherA.get(), signatures.matcherB.get(), path);
  }
  // The candidate file that the pipeline writes. A value that was written before a call and is
  // still there afterwards shows that the call skipped the copy.
  std::optional<std::string> Unpacked() const { return tree.Read("tmp/!!tntmp.unp"); }
};

// Pads with zero bytes or truncates to `size`.
std::vector<uint8_t> Resized(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size, 0);
  return bytes;
}

// The window is 0x4000 to 0x30000 bytes, both ends included: one byte under or over it gives
// kNone.
TEST(WormIdentificationTest, OnlyFilesInsideTheSizeWindowAreJudged) {
  IdentifyFixture f;
  const auto worm = test::PeCarrying(0x3E00, test::SetBTestFile(), 1);
  const struct {
    size_t size;
    WormEvidence expected;
  } cases[] = {
      {0x3FFF, WormEvidence::kNone},
      {0x4000, WormEvidence::kSignaturesB},
      {0x30000, WormEvidence::kSignaturesB},
      {0x30001, WormEvidence::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Removing the candidate first lets its presence after the call show that this call made it.
    std::filesystem::remove(f.tree.root() / "tmp" / "!!tntmp.unp");
    EXPECT_EQ(f.Identify(f.Put("w.exe", Resized(worm, c.size))), c.expected);
    // A file outside the window is rejected before any test or copy.
    EXPECT_EQ(f.Unpacked().has_value(), c.expected != WormEvidence::kNone);
  }
  // With no first matcher, the result is kNone even for this worm, which set B alone would catch.
  EXPECT_EQ(IdentifyWorm(f.context, nullptr, f.signatures.matcherB.get(), f.Put("w.exe", worm)), WormEvidence::kNone);
}

// Both signature passes run over a candidate that is a byte-for-byte copy of the input.
TEST(WormIdentificationTest, EachPassFindsItsOwnMarkerInAPlainCopy) {
  IdentifyFixture f;
  const struct {
    const char* name;
    std::vector<uint8_t> carried;
    WormEvidence expected;
  } cases[] = {
      {"set B over the bytes as read", test::SetBTestFile(), WormEvidence::kSignaturesB},
      {"set A over the flipped bytes", test::SetATestFile(), WormEvidence::kSignaturesA},
      {"clean", {}, WormEvidence::kNone},
  };
  // A stale, read-only result of an earlier call must not stand in for this one's.
  f.tree.Write("tmp/!!tntmp.unp", "stale");
  // The stale candidate is left read-only, yet each call must still end with this file's bytes in
  // it.
  std::filesystem::permissions(f.tree.root() / "tmp" / "!!tntmp.unp", std::filesystem::perms::owner_read);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 0x5000 bytes lies inside the size window.
    const auto file = test::PeCarrying(0x5000, c.carried, 2);
    EXPECT_EQ(f.Identify(f.Put("f.exe", file)), c.expected);
    // No unpacker recognises these files: the candidate is a plain copy.
    EXPECT_EQ(f.Unpacked(), AsText(file));
  }
}

// The checksum of the worm's icon as a single-image ICO file.
constexpr uint32_t kWormIconCrc = 0xC773EC7D;

// A PE padded to the window's lower edge.
std::vector<uint8_t> Padded(test::PeBuilder& builder) { return Resized(builder.Build(), 0x4000); }

test::PeSection Section(const char* name, std::vector<uint8_t> data) {
  test::PeSection section;
  section.name = name;
  section.data = std::move(data);
  return section;
}

// Each cheap test is a layout test on the file itself. When one holds, the identification returns
// its evidence and neither the candidate copy nor the signature passes run.
TEST(WormIdentificationTest, TheFirstCheapTestThatHoldsDecidesWithoutMatching) {
  // Filled with 0x90 so that the entry code matches none of the stub tests.
  std::vector<uint8_t> entryCode(0x400, 0x90);  // not an ordinary function opening
  std::vector<uint8_t> stub(0x400, 0);
  // Sets the bytes at offsets 0, 1, 6, 11, 16, 21 and 26 that the packer-stub test looks for.
  // Every other byte of the stub stays zero.
  for (auto [at, byte] : {std::pair{0, 0x60}, {1, 0x68}, {6, 0x68}, {11, 0x68}, {16, 0xE8}, {21, 0xBE}, {26, 0xB9}}) {
    stub[static_cast<size_t>(at)] = static_cast<uint8_t>(byte);
  }
  // Stores a 32-bit value at offset 43 of the stub, which completes the pattern.
  test::Put32(stub, 43, 0x022C1804);

  // Section names that end in consecutive digits, with the entry at the start of the second
  // section.
  auto numbered = test::PeBuilder()
                      .AddSection(Section(".tx0", std::vector<uint8_t>(0x200, 1)))
                      .AddSection(Section(".tx1", entryCode))
                      .AddSection(Section(".tx2", std::vector<uint8_t>(0x200, 1)))
                      .EntryInSection(1, 0);
  // The entry lies strictly inside the second section, 16 bytes in.
  auto packer = test::PeBuilder()
                    .AddSection(Section("a", {}))
                    .AddSection(Section("b", Resized(test::Concat({std::vector<uint8_t>(16, 0), stub}), 0x600)))
                    .AddSection(Section("c", std::vector<uint8_t>(0x200, 1)))
                    .EntryInSection(1, 16);
  // A single section with a protector's name.
  auto protector = test::PeBuilder().AddSection(Section(".vmp0", entryCode)).EntryInSection(0, 0);
  // Files that pass two tests at once: the earlier one in the order decides.
  auto numberedPacker = test::PeBuilder()
                            .AddSection(Section("a0", {}))
                            .AddSection(Section("b1", Resized(test::Concat({std::vector<uint8_t>(16, 0), stub}), 0x600)))
                            .AddSection(Section("c2", std::vector<uint8_t>(0x200, 1)))
                            .EntryInSection(1, 16);
  // The worm's icon, and a last 2048 bytes that start with random ones.
  const auto wormIcon = [] {
    // ICO format: a 6-byte header plus one 16-byte directory entry makes 22 bytes, and the bitmap
    // follows. So ICO offset 22 + 100 is bitmap offset 100.
    auto bitmap = test::MakeIconBitmap(32, 64, 4);
    auto ico = test::MakeIcoFile(bitmap);
    constexpr size_t kPixel = 100;
    // Rewrites four bytes at that offset so the whole ICO checksums to kWormIconCrc. Copying those
    // bytes into the bitmap lets the resource rebuild the same ICO.
    test::ForceCrc32(ico, 22 + kPixel, kWormIconCrc);
    std::copy_n(ico.begin() + 22 + kPixel, 4, bitmap.begin() + kPixel);
    // One icon image with id 1, and an icon group that lists image 1.
    test::ResourceBuilder tree;
    tree.Add(kResourceTypeIcon, test::ResourceKey::Numbered(1), bitmap)
        .Add(kResourceTypeGroupIcon, test::ResourceKey::Numbered(1), test::MakeIconGroupDirectory({1}));
    return tree;
  }();
  // 0x4000 zero bytes. Only the 128 bytes from 14336 (2048 before the end) to 14463 are random,
  // and the fixed seed keeps them the same on every run.
  std::vector<uint8_t> denseTail(0x4000, 0);
  std::mt19937 random(5);
  for (size_t i = denseTail.size() - 2048; i < denseTail.size() - 2048 + 128; ++i) denseTail[i] = static_cast<uint8_t>(random());
  auto packerIcon = test::PeBuilder()
                        .AddSection(Section("a", {}))
                        .AddSection(Section("b", Resized(test::Concat({std::vector<uint8_t>(16, 0), stub}), 0x600)))
                        .EntryInSection(1, 16);
  // The icon resources and the overlay give these files the icon test's signs on top of their
  // other layout.
  test::AddResourceSection(packerIcon, wormIcon);
  packerIcon.Overlay(denseTail);
  auto iconProtector = test::PeBuilder().AddSection(Section(".vmp0", entryCode)).EntryInSection(0, 0);
  test::AddResourceSection(iconProtector, wormIcon);
  iconProtector.Overlay(denseTail);
  // The packer layout with the stub moved into a section named like a protector's.
  auto packerProtector = test::PeBuilder()
                             .AddSection(Section("a", {}))
                             .AddSection(Section(".vmp1", Resized(test::Concat({std::vector<uint8_t>(16, 0), stub}), 0x600)))
                             .AddSection(Section("c", std::vector<uint8_t>(0x200, 1)))
                             .EntryInSection(1, 16);

  {
    // Each of the two tests holds on its own, so only the order tells them apart.
    auto both = Padded(numberedPacker);
    ViewSource source(ByteView(both.data(), both.size()));
    ASSERT_EQ(HasNumberedSections(source), 1);
    ASSERT_EQ(HasPackerStubEntry(source), 1);
    both = Padded(packerProtector);
    // The source is reassigned to each new buffer before it is read, because it views the bytes
    // and does not own them.
    source = ViewSource(ByteView(both.data(), both.size()));
    ASSERT_EQ(HasPackerStubEntry(source), 1);
    ASSERT_EQ(HasProtectorSection(source), 1);
    both = packerIcon.Build();
    source = ViewSource(ByteView(both.data(), both.size()));
    ASSERT_EQ(HasPackerStubEntry(source), 1);
    both = iconProtector.Build();
    source = ViewSource(ByteView(both.data(), both.size()));
    ASSERT_EQ(HasProtectorSection(source), 1);
  }

  IdentifyFixture f;
  const auto worm = test::PeCarrying(0x5000, test::SetBTestFile(), 3);
  const auto knownPath = f.Put("known.exe", worm);
  // Known samples are keyed by file size and CRC-32 of the whole file.
  f.known.Add(static_cast<uint32_t>(worm.size()), Crc32(worm.data(), worm.size()));
  // 0x4200 bytes is inside the window and differs from Padded's 0x4000, so this file also has its
  // own entry in the known table.
  const auto knownNumbered = Resized(numbered.Build(), 0x4200);
  f.known.Add(static_cast<uint32_t>(knownNumbered.size()), Crc32(knownNumbered.data(), knownNumbered.size()));

  const struct {
    const char* name;
    std::string path;
    WormEvidence expected;
  } cases[] = {
      // Known by size and checksum before its marker would be matched.
      {"known sample", knownPath, WormEvidence::kKnownSample},
      {"numbered sections", f.Put("numbered.exe", Padded(numbered)), WormEvidence::kNumberedSections},
      {"packer stub entry", f.Put("packer.exe", Padded(packer)), WormEvidence::kPackerStubEntry},
      {"protector section", f.Put("protector.exe", Padded(protector)), WormEvidence::kProtectorSection},
      {"known sample and numbered sections", f.Put("known-numbered.exe", knownNumbered), WormEvidence::kKnownSample},
      {"numbered sections and packer stub entry", f.Put("numbered-packer.exe", Padded(numberedPacker)),
       WormEvidence::kNumberedSections},
      {"packer stub entry and protector section", f.Put("packer-protector.exe", Padded(packerProtector)),
       WormEvidence::kPackerStubEntry},
      {"packer stub entry and icon", f.Put("packer-icon.exe", packerIcon.Build()), WormEvidence::kPackerStubEntry},
      {"icon and protector section", f.Put("icon-protector.exe", iconProtector.Build()), WormEvidence::kIconHeuristic},
      // No file passes both the protector-section and the disguised-archive
      // test: the second needs four sections of fixed names, none of them a
      // protector's.
  };
  // From the expected results, the order is: known sample, then numbered sections, then packer
  // stub entry, then icon, then protector section.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Planted before each case, so finding it unchanged afterwards proves that no candidate was
    // written.
    f.tree.Write("tmp/!!tntmp.unp", "earlier");
    EXPECT_EQ(f.Identify(c.path), c.expected);
    EXPECT_EQ(f.Unpacked(), "earlier");  // the expensive path never ran
  }
  EXPECT_STREQ(WormEvidenceName(WormEvidence::kKnownSample), "known-sample");
  EXPECT_STREQ(WormEvidenceName(WormEvidence::kNone), "-");
}

}  // namespace
}  // namespace tk
