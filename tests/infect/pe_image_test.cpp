// Finding the file bytes behind a relative virtual address.
#include "infect/pe_image.h"

#include <gtest/gtest.h>

#include <vector>

#include "infect/byte_source.h"
#include "tests/support/pe_builder.h"

namespace tk {
namespace {

using test::PeBuilder;
using test::PeSection;

// ".text" whose raw data fills its whole virtual extent, so ".rsrc" starts at
// the address one past the end of ".text"'s raw data.
PeSection Section(const char* name, size_t size, uint8_t fill) {
  PeSection section;
  section.name = name;
  section.data.assign(size, fill);
  return section;
}

// ".text" whose raw data fills its whole virtual extent, so ".rsrc" starts at
// the address one past the end of ".text"'s raw data.
struct TwoSections {
  PeBuilder builder;
  std::vector<uint8_t> file;
  TwoSections() {
    builder.AddSection(Section(".text", PeBuilder::kSectionAlignment, 0x90))
        .AddSection(Section(".rsrc", PeBuilder::kFileAlignment, 0));
    file = builder.Build();
  }
};

TEST(PeImageTest, SpanFromTakesTheSectionWhoseRawDataHoldsTheAddress) {
  TwoSections pe;
  const uint32_t text = pe.builder.SectionRva(0), rsrc = pe.builder.SectionRva(1);
  ASSERT_EQ(rsrc, text + PeBuilder::kSectionAlignment);
  const uint64_t textAt = pe.builder.SectionFileOffset(0), rsrcAt = pe.builder.SectionFileOffset(1);
  ViewSource source(ByteView(pe.file.data(), pe.file.size()));
  auto image = PeImage::Read(source);
  ASSERT_TRUE(image.ok());

  struct Case {
    uint32_t rva;
    uint64_t offset, length;
  };
  for (const Case& c : {Case{text, textAt, PeBuilder::kSectionAlignment},
                        Case{rsrc - 1, textAt + PeBuilder::kSectionAlignment - 1, 1},
                        // One past ".text"'s raw data is the start of ".rsrc", not an empty span of ".text".
                        Case{rsrc, rsrcAt, PeBuilder::kFileAlignment},
                        Case{rsrc + PeBuilder::kFileAlignment - 1, rsrcAt + PeBuilder::kFileAlignment - 1, 1}}) {
    SCOPED_TRACE(c.rva);
    auto span = image->SpanFrom(c.rva);
    ASSERT_TRUE(span.has_value());
    EXPECT_EQ(span->offset, c.offset);
    EXPECT_EQ(span->length, c.length);
  }
  // Past ".rsrc"'s raw data (inside its virtual extent) and before the first section.
  EXPECT_FALSE(image->SpanFrom(rsrc + PeBuilder::kFileAlignment).has_value());
  EXPECT_FALSE(image->SpanFrom(text - 1).has_value());
}

}  // namespace
}  // namespace tk
