// Laying a packed file out as the FSG-family memory image, and its overlay.
#include "unpack/fsg/fsg_image.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/pe_builder.h"
#include "unpack/fsg/fsg_pe.h"

namespace tk {
namespace {

using fsg::FsgError;
using test::PeBuilder;
using test::PeSection;

PeSection Section(std::vector<uint8_t> data, uint32_t virtualSize = 0) {
  PeSection section;
  section.data = std::move(data);
  section.virtualSize = virtualSize;
  return section;
}

// Stores the file and locates its PE headers. The check uses EXPECT rather than ASSERT because
// gtest's fatal assertions need a void function, so a failure is recorded and the context is still
// returned.
fsg::FsgContext Context(std::vector<uint8_t> file) {
  fsg::FsgContext ctx;
  ctx.buffer = std::move(file);
  EXPECT_TRUE(fsg::LocatePeHeaders(ctx));
  return ctx;
}

// The header offset of section `index` in a file built by PeBuilder.
size_t SectionHeader(size_t index) { return PeBuilder::kDefaultLfanew + 24 + 224 + 40 * index; }

// Section 0 keeps only its first 0x100 of 0x1000 raw bytes, and section 1 contributes none of its
// 0x200. So 0xAB stops at rva0+0xFF and rva1 reads 0.
TEST(FsgImage, SectionsContributeAtMostTheirVirtualSize) {
  PeBuilder builder;
  builder.AddSection(Section(std::vector<uint8_t>(0x1000, 0xAB), 0x100))  // VirtualSize below the raw size
      .AddSection(Section(std::vector<uint8_t>(0x200, 0xCD)))             // patched to VirtualSize 0 below
      .AddSection(Section(std::vector<uint8_t>(0x200, 0xEF)));
  std::vector<uint8_t> file = builder.Build();
  // Offset 8 of a 40-byte section header is VirtualSize. It is patched after Build, so the
  // builder's section RVAs stay as laid out.
  test::Put32(file, SectionHeader(1) + 8, 0);
  const uint32_t rva0 = builder.SectionRva(0), rva1 = builder.SectionRva(1), rva2 = builder.SectionRva(2);

  const auto image = fsg::BuildFsgImage(Context(file));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size(), rva2 + 0x1000u);  // the highest section's end, rounded to the alignment
  EXPECT_EQ((*image)[rva0 + 0xFF], 0xAB);
  EXPECT_EQ((*image)[rva0 + 0x100], 0);
  EXPECT_EQ((*image)[rva1], 0);
  EXPECT_EQ((*image)[rva2 + 0x1FF], 0xEF);
  // The headers are the file's first SectionAlignment bytes, raw data included.
  ASSERT_GT(file.size(), 0x1000u);
  // The ASSERT_GT above keeps this std::equal from reading past the end of the file.
  EXPECT_TRUE(std::equal(file.begin(), file.begin() + 0x1000, image->begin()));
}

TEST(FsgImage, ShortFileCopiesOnlyItsLengthAsHeaders) {
  std::vector<uint8_t> file = PeBuilder().AddSection(Section({}, 0x1000)).Build();
  ASSERT_LT(file.size(), 0x1000u);
  const auto image = fsg::BuildFsgImage(Context(file));
  ASSERT_TRUE(image);
  EXPECT_TRUE(std::equal(file.begin(), file.end(), image->begin()));
  // The first byte after the copied headers stays zero, because the header copy is cut to the
  // file's length.
  EXPECT_EQ((*image)[file.size()], 0);
}

// Damage offsets: in a section header, 8 is VirtualSize, 12 VirtualAddress, 16 SizeOfRawData and
// 20 PointerToRawData. PeBuilder::kDefaultLfanew + 24 + 32 is the optional header's
// SectionAlignment.
TEST(FsgImage, LayoutFailures) {
  struct Case {
    const char* name;
    void (*damage)(std::vector<uint8_t>& file);
    FsgError expected;
  };
  // Section 0 holds 0x3000 raw bytes at 0x1000, section 1 0x200 at 0x4000.
  const Case cases[] = {
      {"raw data outside the file", [](std::vector<uint8_t>& f) { test::Put32(f, SectionHeader(0) + 20, 0x10000); },
       FsgError::kBadLayout},
      {"raw data past the image, not in the highest section",
       [](std::vector<uint8_t>& f) { test::Put32(f, SectionHeader(1) + 12, 0x2000); }, FsgError::kBadLayout},
      {"alignment 0", [](std::vector<uint8_t>& f) { test::Put32(f, PeBuilder::kDefaultLfanew + 24 + 32, 0); },
       FsgError::kBadLayout},
      {"image of 4 GiB", [](std::vector<uint8_t>& f) { test::Put32(f, SectionHeader(1) + 8, 0xFFFF0000); },
       FsgError::kImageTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeBuilder builder;
    builder.AddSection(Section(std::vector<uint8_t>(0x3000, 1))).AddSection(Section(std::vector<uint8_t>(0x200, 2)));
    std::vector<uint8_t> file = builder.Build();
    // Each case first checks that the undamaged file lays out, so the failure below comes from the
    // damage alone.
    ASSERT_TRUE(fsg::BuildFsgImage(Context(file)));
    c.damage(file);
    const auto image = fsg::BuildFsgImage(Context(file));
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().code, c.expected);
  }
}

TEST(FsgImage, OverlayIsWhatFollowsTheHighestSection) {
  const std::vector<uint8_t> tail{1, 2, 3};
  PeBuilder builder;
  builder.AddSection(Section(std::vector<uint8_t>(0x200, 5))).AddSection(Section(std::vector<uint8_t>(0x200, 6)));
  fsg::FsgContext exact = Context(builder.Build());
  // The builder adds no bytes after the last section's raw data, so the overlay is empty rather
  // than an error.
  ASSERT_TRUE(fsg::SaveOverlay(exact));
  EXPECT_TRUE(exact.overlay.empty());

  // The same builder is rebuilt with the tail appended. Exactly those three bytes must come back
  // as the overlay.
  fsg::FsgContext trailing = Context(builder.Overlay(tail).Build());
  ASSERT_TRUE(fsg::SaveOverlay(trailing));
  EXPECT_EQ(trailing.overlay, tail);
}

TEST(FsgImage, RawDataPastTheEndIsAnInvalidFile) {
  PeBuilder builder;
  builder.AddSection(Section(std::vector<uint8_t>(0x200, 5)));
  std::vector<uint8_t> file = builder.Build();
  const struct {
    const char* name;
    uint32_t rawSize;
  } cases[] = {{"one byte past", 0x201}, {"wraps around 2^32", 0xFFFFFF00}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Offset 16 is SizeOfRawData. 0x201 ends one byte past the 0x200 bytes in the file, and
    // 0xFFFFFF00 makes a 32-bit pointer-plus-size sum wrap. Both must be refused rather than read.
    // The same field is overwritten in each pass, so the cases stay independent.
    test::Put32(file, SectionHeader(0) + 16, c.rawSize);
    fsg::FsgContext ctx = Context(file);
    // SaveOverlay prints a fixed message on this failure, and the test compares the captured text
    // byte for byte.
    testing::internal::CaptureStdout();
    const auto saved = fsg::SaveOverlay(ctx);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\xCE\xDE\xD0\xA7PE\xB8\xF1\xCA\xBD\xCE\xC4\xBC\xFE!!!\n");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, FsgError::kNegativeOverlay);
  }
}

TEST(FsgImage, NotPe) {
  std::vector<uint8_t> file = PeBuilder().AddSection(Section(std::vector<uint8_t>(0x200, 5))).Build();
  const struct {
    const char* name;
    size_t size;
    size_t field;
    uint32_t value;
  } cases[] = {
      {"empty", 0, 0, 0},
      {"no MZ", file.size(), 0, 0x5A4E},
      {"no PE", file.size(), PeBuilder::kDefaultLfanew, 0x4551},
      {"NT headers past the end", file.size(), 0x3C, static_cast<uint32_t>(file.size() - 247)},
      {"negative e_lfanew", file.size(), 0x3C, 0xFFFFFFF0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fsg::FsgContext ctx;
    ctx.buffer.assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(c.size));
    // The empty case has no field to overwrite, so it goes to LocatePeHeaders as it is.
    if (c.size != 0) test::Put32(ctx.buffer, c.field, c.value);
    const auto located = fsg::LocatePeHeaders(ctx);
    ASSERT_FALSE(located);
    EXPECT_EQ(located.error().code, FsgError::kNotPe);
  }
}

}  // namespace
}  // namespace tk
