// The icon checksum, the byte-deviation score and the icon test built on them.
#include "infect/icon_heuristic.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "infect/pe_resources.h"
#include "tests/support/infect_fixtures.h"
#include "tests/support/host_files.h"
#include "tests/support/temp_tree.h"

namespace tk {
namespace {

using test::MakeIconBitmap;
using test::MakeIconGroupDirectory;
using test::ResourceBuilder;
using test::ResourceKey;

// The checksum FirstIconCrc returns for a module built from WormIconBitmap(). MatchIconHeuristic
// gives 1 only for modules whose first icon carries it.
constexpr uint32_t kWormIconCrc = 0xC773EC7D;

// Each pair {values, repeats} appends the bytes 0 to values-1, each repeated `repeats` times in a
// run. For example, {{3, 2}} gives 0,0,1,1,2,2, and {{64, 2}} gives 128 bytes.
std::vector<uint8_t> Block(std::initializer_list<std::pair<int, int>> valuesAndRepeats) {
  std::vector<uint8_t> out;
  for (auto [values, repeats] : valuesAndRepeats) {
    for (int v = 0; v < values; ++v) out.insert(out.end(), static_cast<size_t>(repeats), static_cast<uint8_t>(v));
  }
  return out;
}

// Every non-empty block here is 128 bytes long, so the scores differ only by how the bytes are
// spread. All distinct bytes score 0, a single repeated byte scores near 100, and an empty block
// also scores 0 rather than failing.
TEST(ByteDeviationScoreTest, ScoresOfTypicalBlocks) {
  struct Case {
    const char* name;
    std::vector<uint8_t> block;
    double score;
  };
  const Case cases[] = {
      {"0 to 127, all distinct", Block({{128, 1}}), 0.0},
      {"128 equal bytes", std::vector<uint8_t>(128, 0x41), 99.609},
      {"0 to 63 twice: flat", Block({{64, 2}}), 4.507},
      {"0 to 31 four times: not flat", Block({{32, 4}}), 8.622},
      {"empty", {}, 0.0},
  };
  for (const Case& c : cases) {
    // Labels any failing expectation with the case name, since all cases share one loop.
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(ByteDeviationScore(ByteView(c.block.data(), c.block.size())), c.score, 0.001);
  }
}

// The engine is seeded, so the same seed gives the same bytes on every run. The cast keeps the low
// 8 bits of each 32-bit draw.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 engine(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(engine());
  return out;
}

// CompressionRatio takes the data and an output capacity and returns an optional ratio. A capacity
// of twice the input leaves room even for random data, so a ratio is expected there. Random data
// stays near 1 and zeros fall below 0.05.
TEST(CompressionRatioTest, RatioOrNothingOnError) {
  const auto noise = RandomBytes(8192, 1);
  const std::vector<uint8_t> zeros(8192, 0);
  EXPECT_GT(*CompressionRatio(ByteView(noise.data(), noise.size()), 2 * noise.size()), 0.99);
  EXPECT_LT(*CompressionRatio(ByteView(zeros.data(), zeros.size()), 2 * zeros.size()), 0.05);
  // zlib reports an output buffer too small: no ratio, never "incompressible".
  EXPECT_EQ(CompressionRatio(ByteView(noise.data(), noise.size()), 16), std::nullopt);
  // An empty input also yields no ratio, rather than 0 or 1.
  EXPECT_EQ(CompressionRatio(ByteView(), 16), std::nullopt);
}

// The bitmap of an icon whose single-image ICO file has the worm's checksum:
// four pixel bytes are chosen to make it so.
std::vector<uint8_t> WormIconBitmap() {
  // 32 pixels wide, stored height 64 (twice the 32 shown), 4 bits per pixel: the 744-byte form
  // that icon_image_test checks.
  auto bitmap = MakeIconBitmap(32, 64, 4);
  auto ico = test::MakeIcoFile(bitmap);
  // Offset inside the bitmap. In the ICO file it sits 22 bytes further on, after the single-entry
  // header.
  constexpr size_t kPixel = 100;
  // Rewrites the four ICO bytes at 22 + 100 so that the CRC-32 of the whole ICO file equals
  // kWormIconCrc.
  test::ForceCrc32(ico, 22 + kPixel, kWormIconCrc);
  // Copies the forged bytes back into the bitmap. Turning the bitmap into an ICO changes only the
  // height field at offset 8, so the module's icon rebuilds exactly the forged file.
  std::copy_n(ico.begin() + 22 + kPixel, 4, bitmap.begin() + kPixel);
  return bitmap;
}

// Icon 1 holds the bitmap, and group icon 1 lists icon 1, so it is the module's first icon.
// `contents` is handed to MakeModule; the dense-contents test relies on it lying in the last
// section, which ends the file.
std::vector<uint8_t> ModuleWithIcon(const std::vector<uint8_t>& bitmap, std::vector<uint8_t> contents = {}) {
  ResourceBuilder tree;
  tree.Add(kResourceTypeIcon, ResourceKey::Numbered(1), bitmap)
      .Add(kResourceTypeGroupIcon, ResourceKey::Numbered(1), MakeIconGroupDirectory({1}));
  return test::MakeModule(tree, std::move(contents));
}

// Hands out the digits of `text` in turn, over and over.
class Digits {
 public:
  // Stands in for the random source used to name temporary files. Each call consumes one
  // character.
  explicit Digits(std::string text) : text_(std::move(text)) {}
  uint32_t operator()() {
    ++draws;
    // Wraps round with a modulo, so "1234567" read in sixes gives 123456 and then 712345. An empty
    // text would divide by zero.
    const char c = text_[next_++ % text_.size()];
    // Gives the digit's value only for characters '0' to '9'.
    return static_cast<uint32_t>(c - '0');
  }
  // Counts every call, so tests can see how many names were drawn; six draws make one name.
  int draws = 0;

 private:
  std::string text_;
  size_t next_ = 0;
};

// files_ holds the inputs. tempTree_ is the temporary folder given to HostFiles, so any temporary
// file the code creates lands there and TempNames can show that it was removed.
class IconHeuristicTest : public ::testing::Test {
 protected:
  std::string Write(const char* name, const std::vector<uint8_t>& bytes) {
    return files_.Write(name, bytes).string();
  }
  // The names in the temporary folder.
  std::vector<std::string> TempNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temp_)) {
      names.push_back(entry.path().filename().string());
    }
    // directory_iterator yields entries in no fixed order; sorting makes comparisons with expected
    // lists stable.
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempTree files_;
  test::TempTree tempTree_;
  // Must stay declared after tempTree_, and host_ and fs_ after it, because each is initialised
  // from the member before.
  std::filesystem::path temp_ = tempTree_.root();
  test::HostFiles host_{temp_};
  platform::FileSystem& fs_ = host_.fs();
};

TEST_F(IconHeuristicTest, FirstIconCrcCoversTheIcoFileAndLeavesNothingBehind) {
  const auto bitmap = MakeIconBitmap(32, 64, 4);
  const auto ico = test::MakeIcoFile(bitmap);
  // With "123456", six draws name the temporary file 123456.
  Digits digits("123456");
  EXPECT_EQ(FirstIconCrc(fs_, Write("a.exe", ModuleWithIcon(bitmap)), digits), Crc32(ico.data(), ico.size()));
  // Exactly one name was drawn, which shows no retry happened.
  EXPECT_EQ(digits.draws, 6);
  EXPECT_TRUE(TempNames().empty());

  // The overload without a digit source still removes its temporary file and yields the forged
  // checksum.
  EXPECT_EQ(FirstIconCrc(fs_, Write("worm.exe", ModuleWithIcon(WormIconBitmap()))), kWormIconCrc);
  EXPECT_TRUE(TempNames().empty());
}

TEST_F(IconHeuristicTest, FirstIconCrcNeverTouchesAnExistingFile) {
  const auto bitmap = MakeIconBitmap(32, 64, 4);
  const auto ico = test::MakeIcoFile(bitmap);
  const std::string module = Write("a.exe", ModuleWithIcon(bitmap));
  // Occupies the name the first six digits will produce.
  tempTree_.Write("123456", "keep me");

  // The first name drawn is taken: another is drawn, the file stays as it was.
  Digits digits("1234567");
  EXPECT_EQ(FirstIconCrc(fs_, module, digits), Crc32(ico.data(), ico.size()));
  EXPECT_EQ(TempNames(), std::vector<std::string>{"123456"});
  EXPECT_EQ(*tempTree_.Read("123456"), "keep me");

  // Every name drawn is taken: no checksum, and still nothing touched.
  Digits same("123456");
  // Every draw repeats 123456, so no temporary file can be created and 0 is returned.
  EXPECT_EQ(FirstIconCrc(fs_, module, same), 0u);
  EXPECT_EQ(*tempTree_.Read("123456"), "keep me");
  EXPECT_EQ(TempNames(), std::vector<std::string>{"123456"});
}

TEST_F(IconHeuristicTest, FirstIconCrcFailures) {
  Digits digits("123456");
  test::PeSection text;
  text.name = ".text";
  text.data.assign(0x200, 1);
  // A PE with one code section and no resources yields 0, as does a file that is not a PE at all.
  EXPECT_EQ(FirstIconCrc(fs_, Write("plain.exe", test::PeBuilder().AddSection(text).Build()), digits), 0u);
  EXPECT_EQ(FirstIconCrc(fs_, Write("text.txt", std::vector<uint8_t>(100, 'x')), digits), 0u);
  EXPECT_EQ(digits.draws, 0);  // no icon, no temporary file

  // Points the temporary folder at a directory that does not exist, so the icon is found but
  // cannot be written out; the result is 0.
  test::HostFiles noTempHost(temp_ / "missing");
  platform::FileSystem& noTemp = noTempHost.fs();
  EXPECT_EQ(FirstIconCrc(noTemp, Write("a.exe", ModuleWithIcon(MakeIconBitmap(32, 64, 4))), digits), 0u);
}

// The cases show 1 only for the worm icon together with either a random-looking scored block or
// incompressible contents. The worm icon alone is not enough, and dense contents without it give
// 0.
TEST_F(IconHeuristicTest, MatchesTheIconWithDenseContents) {
  constexpr size_t kContents = 0x8000;
  // The last section ends the file, so the scored block lies in its last
  // 2048 bytes: at contents offset kContents - 2048.
  auto structuredBlockIn = [](std::vector<uint8_t> contents) {
    // Zeroes the 128 scored bytes so that only the rest of the contents can look dense.
    std::fill_n(contents.end() - 2048, 128, uint8_t{0});
    return contents;
  };
  const auto noise = RandomBytes(kContents, 7);
  // Compressible contents whose scored block alone is random.
  std::vector<uint8_t> randomBlockOnly(kContents, 0);
  // Puts 128 random bytes at the scored block's place in all-zero contents, so the block scores as
  // random while the whole stays compressible.
  std::copy_n(noise.begin(), 128, randomBlockOnly.end() - 2048);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    int expected;
  };
  const Case cases[] = {
      {"worm icon, random block in compressible contents", ModuleWithIcon(WormIconBitmap(), randomBlockOnly), 1},
      {"worm icon, structured block, compressible", ModuleWithIcon(WormIconBitmap(), std::vector<uint8_t>(kContents, 0)), 0},
      {"worm icon, structured block, incompressible", ModuleWithIcon(WormIconBitmap(), structuredBlockIn(noise)), 1},
      {"other icon, random block", ModuleWithIcon(MakeIconBitmap(32, 64, 4), noise), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MatchIconHeuristic(fs_, Write("f.exe", c.file)), c.expected);
  }
  // Every case removed its temporary file.
  EXPECT_TRUE(TempNames().empty());
}

}  // namespace
}  // namespace tk
