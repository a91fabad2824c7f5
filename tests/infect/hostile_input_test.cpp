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

// A worm image with an icon group, a host behind it and a trailer, and the
// byte ranges of it that parsers read as structure: the worm's headers, its
// resource section (after a code section nobody parses), the host's headers
// and the trailer. Filler between them is left alone to keep the sweeps short.
struct Fixture {
  std::vector<uint8_t> file;
  std::vector<std::pair<size_t, size_t>> structure;  // [begin, end)
};

Fixture InfectedFile() {
  test::ResourceBuilder tree;
  tree.Add(kResourceTypeGroupIcon, test::ResourceKey::Named(u"MAINICON"), test::MakeIconGroupDirectory({1, 2}))
      .Add(kResourceTypeIcon, test::ResourceKey::Numbered(1), test::MakeIconBitmap(16, 32, 4))
      .Add(kResourceTypeIcon, test::ResourceKey::Numbered(2), test::MakeIconBitmap(32, 64, 1));
  Fixture fixture;
  fixture.file = test::MakeModule(tree);  // headers 0x200, code 0x200, resources
  const size_t host = fixture.file.size();
  test::Append(fixture.file, test::MakePeImageOfSize(0x600));
  const std::string marker = std::string(1, '\0') + test::MarkerWord() + "tail";
  fixture.file.insert(fixture.file.end(), marker.begin(), marker.end());
  fixture.structure = {{0, 0x200}, {0x400, host}, {host, host + 0x200}, {fixture.file.size() - 32, fixture.file.size()}};
  return fixture;
}

// The four layout tests, each of which answers 0 for the undamaged file.
constexpr int (*kLayoutTests[])(ByteSource&) = {
    static_cast<int (*)(ByteSource&)>(HasNumberedSections), static_cast<int (*)(ByteSource&)>(HasPackerStubEntry),
    static_cast<int (*)(ByteSource&)>(HasProtectorSection), static_cast<int (*)(ByteSource&)>(HasDisguisedArchive)};
// The worm image's headers, the only bytes the layout tests read from a file
// with two sections.
constexpr size_t kWormHeadersEnd = 0x200;

// `headersIntact`: the worm's headers are those of the undamaged file.
void CheckAllParsers(const std::vector<uint8_t>& file, bool headersIntact) {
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

  for (size_t i = 0; i < std::size(kLayoutTests); ++i) {
    const int result = kLayoutTests[i](source);
    EXPECT_TRUE(result == 0 || result == 1) << "layout test " << i;
    // Damage the headers do not point at cannot change the answer.
    if (headersIntact) {
      EXPECT_EQ(result, 0) << "layout test " << i;
    }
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
  const auto file = InfectedFile().file;
  ViewSource source(ByteView(file.data(), file.size()));
  ImageList images;
  EXPECT_EQ(FindImages(source, images), 2);
  IconGroup group;
  EXPECT_EQ(group.Load(source), 1);
  EXPECT_EQ(group.count(), 2);
  EXPECT_TRUE(FindTrailerStart(ByteView(file.data(), file.size())).has_value());
  for (size_t i = 0; i < std::size(kLayoutTests); ++i) EXPECT_EQ(kLayoutTests[i](source), 0) << "layout test " << i;
}

TEST(HostileInputTest, EveryStructureByteChanged) {
  const Fixture fixture = InfectedFile();
  for (auto [begin, end] : fixture.structure) {
    for (size_t at = begin; at < end; ++at) {
      for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x80}}) {
        if (fixture.file[at] == value) continue;
        auto file = fixture.file;
        file[at] = value;
        CheckAllParsers(file, at >= kWormHeadersEnd);
        if (HasFailure()) FAIL() << "byte " << at << " = " << int{value};
      }
    }
  }
}

TEST(HostileInputTest, EveryStructureWordSetToAnExtreme) {
  const Fixture fixture = InfectedFile();
  const auto size = static_cast<uint32_t>(fixture.file.size());
  for (auto [begin, end] : fixture.structure) {
    for (size_t at = begin; at + 4 <= end; ++at) {
      for (uint32_t value : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, size}) {
        auto file = fixture.file;
        Put32(file, at, value);
        CheckAllParsers(file, at >= kWormHeadersEnd);
        if (HasFailure()) FAIL() << "word " << at << " = " << value;
      }
    }
  }
}

TEST(HostileInputTest, EveryLength) {
  const auto original = InfectedFile().file;
  for (size_t length = 0; length <= original.size(); ++length) {
    CheckAllParsers(std::vector<uint8_t>(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(length)),
                    length >= kWormHeadersEnd);
    if (HasFailure()) FAIL() << "length " << length;
  }
}

}  // namespace
}  // namespace tk
