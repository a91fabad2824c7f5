// Tests of the memory image built from a packed file.
#include "unpack/upx/upx_image.h"

#include <gtest/gtest.h>

#include "tests/support/pe_builder.h"

namespace tk::upx {
namespace {

using test::PeBuilder;
using test::PeSection;

std::vector<uint8_t> Filled(size_t size, uint8_t value) { return std::vector<uint8_t>(size, value); }

// A two-section image: .text holds 0x300 bytes of 0xAA with code, execute, read and write flags
// (0xE0000060), and .data holds 0x200 bytes of 0xBB with initialized-data, read and write flags
// (0xC0000040).
PeBuilder TwoSections() {
  PeBuilder builder;
  builder.AddSection(PeSection{".text", 0, 0, Filled(0x300, 0xAA), 0xE0000060, {}, {}});
  builder.AddSection(PeSection{".data", 0, 0x2000, Filled(0x200, 0xBB), 0xC0000040, {}, {}});
  return builder;
}

TEST(UpxImageTest, RefusesWhatIsNotAPeFile) {
  const std::vector<uint8_t> good = TwoSections().Build();
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  // 63 bytes is one short of the 64-byte DOS header, whose last field at 0x3C locates the NT
  // headers.
  cases.push_back({"shorter than the DOS header", std::vector<uint8_t>(good.begin(), good.begin() + 63)});
  auto noMz = good;
  noMz[0] = 'Z';
  cases.push_back({"no MZ", noMz});
  auto farHeaders = good;
  // The PE32 NT headers are a 4-byte signature, a 20-byte file header and a 224-byte optional
  // header, so pointing 0x3C at 247 bytes before the end leaves them one byte short.
  test::Put32(farHeaders, 0x3C, static_cast<uint32_t>(good.size() - 247));  // 248 bytes do not fit
  cases.push_back({"NT headers past the end", farHeaders});
  auto noSignature = good;
  // This byte is the E of the signature.
  noSignature[PeBuilder::kDefaultLfanew + 1] = 'X';
  cases.push_back({"no PE signature", noSignature});
  auto manySections = good;
  // Signature offset + 6 is the file header's section count; 0x400 headers of 40 bytes make a
  // 0x10000-byte table.
  test::Put16(manySections, PeBuilder::kDefaultLfanew + 6, 0x400);  // a table far past the end
  cases.push_back({"section table past the end", manySections});
  for (const Case& c : cases) {
    const auto image = BuildMemoryImage(ByteView(c.file));
    ASSERT_FALSE(image) << c.name;
    // Every structural failure before the sections are read shares this one code.
    EXPECT_EQ(image.error().code, UpxError::kNotPe) << c.name;
  }
}

TEST(UpxImageTest, PlacesEachSectionAtItsRva) {
  PeBuilder builder = TwoSections();
  builder.Overlay({1, 2, 3, 4, 5});
  const auto file = builder.Build();
  auto image = BuildMemoryImage(ByteView(file));
  ASSERT_TRUE(image);
  const ByteView bytes = image->ImageView();
  EXPECT_EQ(image->imageSize, bytes.size());
  EXPECT_TRUE(bytes.EqualsAt(0, ByteView(file.data(), 0x200))) << "the headers";
  EXPECT_TRUE(bytes.EqualsAt(builder.SectionRva(0), Filled(0x300, 0xAA)));
  // Padding in the raw data reads as zeros in the image, as does the gap up to the next section.
  EXPECT_TRUE(bytes.EqualsAt(builder.SectionRva(0) + 0x300, Filled(0x100, 0))) << "raw padding, then zeros";
  EXPECT_TRUE(bytes.EqualsAt(builder.SectionRva(1), Filled(0x200, 0xBB)));
  EXPECT_EQ(image->overlay, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(image->fileSize, static_cast<int64_t>(file.size()));
  // Appended sections later move imageEnd past imageSize by their whole-page sizes.
  EXPECT_EQ(image->imageEnd, image->imageSize) << "appended sections go where the image ends in the written file";
}

TEST(UpxImageTest, OverlayFollowsTheHighestSection) {
  {
    SCOPED_TRACE("raw data ending exactly at the end of the file: no overlay");
    const auto file = TwoSections().Build();
    const auto image = BuildMemoryImage(ByteView(file));
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->overlay.empty());
  }
  {
    SCOPED_TRACE("on equal addresses the earlier header is the highest");
    PeBuilder builder;
    // The two headers carry identical placement values, so only the tie rule decides whose raw
    // data ends the sections and where the overlay begins.
    builder.AddSection(PeSection{"a", 0x1000, 0x1000, Filled(0x200, 1), 0xC0000040, {}, {}});
    builder.AddSection(PeSection{"b", 0x1000, 0x1000, Filled(0x200, 2), 0xC0000040, {}, {}});
    builder.Overlay({9});
    const auto image = BuildMemoryImage(ByteView(builder.Build()));
    ASSERT_TRUE(image);
    std::vector<uint8_t> expected = Filled(0x200, 2);  // b's raw data lies after a's
    expected.push_back(9);
    EXPECT_EQ(image->overlay, expected);
  }
  {
    SCOPED_TRACE("raw data ending past the end of the file: a negative overlay");
    auto file = TwoSections().Build();
    // .data's raw data now ends one byte past the file, so the overlay length would be -1.
    file.pop_back();
    const auto image = BuildMemoryImage(ByteView(file));
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().code, UpxError::kNegativeOverlay);
  }
}

TEST(UpxImageTest, FailsWhenAnySectionLiesOutsideTheFileOrTheImage) {
  {
    SCOPED_TRACE("the first section's raw data lies past the end of the file");
    PeBuilder broken;
    // The two extra fields put .text's raw data beyond the end of the file, while .data stays
    // valid.
    broken.AddSection(PeSection{".text", 0, 0, Filled(0x300, 0xAA), 0xE0000060, 0x400, 0x10000});
    broken.AddSection(PeSection{".data", 0, 0x2000, Filled(0x200, 0xBB), 0xC0000040, {}, {}});
    const auto image = BuildMemoryImage(ByteView(broken.Build()));
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().code, UpxError::kSectionOutside);
  }
  {
    SCOPED_TRACE("raw data that does not fit the declared image");
    PeBuilder builder = TwoSections();
    // .data's 0x200 bytes at its RVA need SizeOfImage >= RVA + 0x200; this one is one byte short.
    builder.SizeOfImageOverride(builder.SectionRva(1) + 0x1FF);
    const auto image = BuildMemoryImage(ByteView(builder.Build()));
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().code, UpxError::kSectionOutside);
  }
  {
    SCOPED_TRACE("a declared image beyond the size limit");
    PeBuilder builder = TwoSections();
    // The size limit is checked on its own, ahead of any section placement error.
    builder.SizeOfImageOverride(kMaxImageSize + 1);
    const auto image = BuildMemoryImage(ByteView(builder.Build()));
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().code, UpxError::kImageTooLarge);
  }
}

// A file shorter than a page fills only its own length of page 0; the rest stays zero instead of
// being read past the file's end.
TEST(UpxImageTest, ShortFileCopiesOnlyItsOwnLengthToTheFirstPage) {
  PeBuilder builder;
  builder.AddSection(PeSection{".text", 0, 0, Filled(0x200, 0xAA), 0xE0000060, {}, {}});
  const auto file = builder.Build();
  ASSERT_LT(file.size(), 0x1000u);
  const auto image = BuildMemoryImage(ByteView(file));
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->ImageView().EqualsAt(0, file));
  EXPECT_TRUE(image->ImageView().EqualsAt(file.size(), Filled(0x1000 - file.size(), 0)));
}

}  // namespace
}  // namespace tk::upx
