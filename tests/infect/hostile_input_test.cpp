// Damaged and hostile headers: every parser of this folder runs over
// thousands of corrupted variants of one infected file and must stay inside
// the bytes (the sanitizer build checks every read) and keep its promises.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "infect/byte_source.h"
#include "infect/icon_group.h"
#include "infect/images.h"
#include "infect/layout_tests.h"
#include "infect/pe_resources.h"
#include "infect/trailer.h"
#include "tests/support/infect_fixtures.h"

namespace tk {
namespace {

using test::Put32;

// A worm image with an icon group, a host behind it and a trailer.
std::vector<uint8_t> InfectedFile() {
  test::ResourceBuilder tree;
  tree.Add(kResourceTypeGroupIcon, test::ResourceKey::Named(u"MAINICON"), test::MakeIconGroupDirectory({1, 2}))
      .Add(kResourceTypeIcon, test::ResourceKey::Numbered(1), test::MakeIconBitmap(16, 32, 4))
      .Add(kResourceTypeIcon, test::ResourceKey::Numbered(2), test::MakeIconBitmap(32, 64, 1));
  auto file = test::MakeModule(tree);
  test::Append(file, test::MakePeImageOfSize(0x600));
  const std::string marker = std::string(1, '\0') + test::MarkerWord() + "tail";
  file.insert(file.end(), marker.begin(), marker.end());
  return file;
}

void CheckAllParsers(const std::vector<uint8_t>& file) {
  const ByteView view(file.data(), file.size());
  ViewSource source(view);

  ImageList images;
  const int count = FindImages(source, images);
  ASSERT_EQ(static_cast<size_t>(count), images.offsets.size());
  ASSERT_EQ(images.offsets.size(), images.sizes.size());
  if (count > 0) {
    EXPECT_EQ(images.offsets.front(), 0);
    for (size_t i = 1; i < images.count(); ++i) EXPECT_GT(images.offsets[i], images.offsets[i - 1]);
    EXPECT_LT(images.offsets.back(), static_cast<int64_t>(file.size()));
    EXPECT_EQ(images.offsets.back() + images.sizes.back(), static_cast<int64_t>(file.size()));
  }

  for (int (*test)(ByteSource&) : {static_cast<int (*)(ByteSource&)>(HasNumberedSections),
                                   static_cast<int (*)(ByteSource&)>(HasPackerStubEntry),
                                   static_cast<int (*)(ByteSource&)>(HasProtectorSection),
                                   static_cast<int (*)(ByteSource&)>(HasDisguisedArchive)}) {
    const int result = test(source);
    EXPECT_TRUE(result == 0 || result == 1);
  }

  IconGroup group;
  const int loaded = group.Load(source);
  EXPECT_EQ(loaded == 1, group.count() > 0);
  for (int i = 0; i < group.count(); ++i) {
    EXPECT_LE(group.Image(i)->length(), file.size());
    EXPECT_EQ(group.Image(i)->IcoBytes().size(), IconImage::kIcoHeaderSize + group.Image(i)->length());
  }

  if (auto start = FindTrailerStart(view)) {
    EXPECT_LT(*start, file.size());
  }
}

TEST(HostileInputTest, TheUndamagedFileParses) {
  const auto file = InfectedFile();
  ViewSource source(ByteView(file.data(), file.size()));
  ImageList images;
  EXPECT_EQ(FindImages(source, images), 2);
  IconGroup group;
  EXPECT_EQ(group.Load(source), 1);
  EXPECT_EQ(group.count(), 2);
  EXPECT_TRUE(FindTrailerStart(ByteView(file.data(), file.size())).has_value());
}

TEST(HostileInputTest, EveryByteChanged) {
  const auto original = InfectedFile();
  for (size_t at = 0; at < original.size(); ++at) {
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x80}}) {
      auto file = original;
      if (file[at] == value) continue;
      file[at] = value;
      SCOPED_TRACE(testing::Message() << "byte " << at << " = " << int{value});
      CheckAllParsers(file);
      if (HasFailure()) return;
    }
  }
}

TEST(HostileInputTest, EveryWordSetToAnExtreme) {
  const auto original = InfectedFile();
  for (size_t at = 0; at + 4 <= original.size(); ++at) {
    for (uint32_t value : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x00001000u, static_cast<uint32_t>(original.size())}) {
      auto file = original;
      Put32(file, at, value);
      SCOPED_TRACE(testing::Message() << "word " << at << " = " << value);
      CheckAllParsers(file);
      if (HasFailure()) return;
    }
  }
}

TEST(HostileInputTest, EveryLength) {
  const auto original = InfectedFile();
  for (size_t length = 0; length <= original.size(); ++length) {
    SCOPED_TRACE(testing::Message() << "length " << length);
    CheckAllParsers(std::vector<uint8_t>(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(length)));
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace tk
