// Damaged packed files: truncated and bit-flipped copies of real and
// hand-built packed files never crash the unpacker (run under the asan
// preset) and give either a failure or a complete unpacked file.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/posix/posix_file_system.h"
#include "tests/support/temp_tree.h"
#include "tests/support/upx_fixture.h"
#include "unpack/upx/upx_output.h"
#include "unpack/upx/upx_pipeline.h"
#include "unpack/upx/upx_unpacker.h"

namespace tk::upx {
namespace {

std::optional<std::vector<uint8_t>> ReadFixture(const char* name) {
  std::ifstream stream(std::string(TK_SHARED_FIXTURES "/packed/") + name, std::ios::binary);
  if (!stream) return std::nullopt;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

// Every part of the unpacker at work: filter, imports, relocations, overlay.
std::vector<uint8_t> HandBuiltFixture() {
  std::vector<uint8_t> payload = test::CodeLikeBytes(0x600, 21);
  std::fill(payload.begin() + 0x100, payload.begin() + 0x110, 0);
  for (int i = 0; i < 4; ++i) payload[0x200 + i] = static_cast<uint8_t>(0x1000u >> (8 * (3 - i)));
  uint32_t listEnd = 0;
  const uint32_t listAt = test::AppendPackedImports(
      payload, {{"KERNEL32.DLL", 0x100, {std::string("ExitProcess"), uint16_t{3}}, 0xFF}}, 0x40, &listEnd);
  payload.insert(payload.end(), {0xF0, 0x04, 0x02, 0x00});
  test::UpxFixtureOptions options;
  options.algorithm = NrvAlgorithm::k2E;
  options.jumps = std::pair<uint8_t, uint8_t>{0x0B, 0x28};
  options.payload = payload;
  options.filter = std::pair<uint32_t, uint8_t>{3, 0x00};
  options.importShape = 2;
  options.importOffset = listAt;
  options.namesBase = 0x40;
  options.relocLoop = true;
  options.overlay = {1, 2, 3};
  return test::BuildUpxFixture(options).file;
}

// A success must hold every piece of the unpacked file: the declared image,
// whole pages of appended sections whose headers name where they are written,
// and the input's tail as the overlay.
void ExpectFailureOrCompleteOutput(const std::vector<uint8_t>& input, const std::string& what) {
  auto unpacked = UnpackUpxImage(ByteView(input));
  if (!unpacked) return;
  UpxContext& context = unpacked->context;
  const auto pieces = PrepareUnpackedFile(context);
  ASSERT_EQ(pieces[0].size(), context.imageSize) << what;
  ASSERT_EQ(pieces[1].size() % 0x1000, 0u) << what;
  ASSERT_EQ(pieces[2].size() % 0x1000, 0u) << what;
  ASSERT_EQ(context.imageEnd, uint64_t{context.imageSize} + pieces[1].size() + pieces[2].size()) << what;
  ASSERT_LE(pieces[3].size(), input.size()) << what;
  ASSERT_TRUE(std::equal(pieces[3].begin(), pieces[3].end(), input.end() - static_cast<ptrdiff_t>(pieces[3].size())))
      << what;
}

// The headers and the stub (at the end of the packed file) are read field by
// field, so every byte there is damaged; the compressed stream in between is
// sampled.
bool Dense(size_t offset, size_t size) { return offset < 0x400 || offset + 0x300 >= size; }

void Mutate(const std::vector<uint8_t>& original, const char* name) {
  ASSERT_TRUE(UnpackUpxImage(ByteView(original))) << name << " unpacks undamaged";
  const size_t size = original.size();
  for (size_t length = 0; length < size; length += Dense(length, size) ? 1 : 7) {
    const std::vector<uint8_t> cut(original.begin(), original.begin() + static_cast<ptrdiff_t>(length));
    ExpectFailureOrCompleteOutput(cut, std::string(name) + " cut to " + std::to_string(length));
  }
  std::vector<uint8_t> flipped = original;
  for (size_t bit = 0; bit < size * 8; bit += Dense(bit / 8, size) ? 1 : 13) {
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    ExpectFailureOrCompleteOutput(flipped, std::string(name) + " bit " + std::to_string(bit));
    flipped[bit / 8] = original[bit / 8];
  }
  // Bursts of random bytes, to reach states a single flip cannot.
  uint32_t state = 12345;
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> damaged = original;
    for (int k = 0; k < 4; ++k) {
      state = state * 1103515245u + 12345u;
      const size_t at = (state >> 8) % damaged.size();
      state = state * 1103515245u + 12345u;
      damaged[at] = static_cast<uint8_t>(state >> 16);
    }
    ExpectFailureOrCompleteOutput(damaged, std::string(name) + " round " + std::to_string(round));
  }
}

TEST(UpxHostileTest, DamagedHandBuiltFileFailsOrUnpacksWhole) { Mutate(HandBuiltFixture(), "hand-built"); }

TEST(UpxHostileTest, DamagedPackerMadeFileFailsOrUnpacksWhole) {
  const auto file = ReadFixture("upx-nrv2b-small.exe");
  if (!file) GTEST_SKIP() << "shared fixture absent: " TK_SHARED_FIXTURES "/packed/upx-nrv2b-small.exe";
  Mutate(*file, "upx-nrv2b-small.exe");
}

// Through the entry: a failure leaves no output file, a success a file of
// every piece.
TEST(UpxHostileTest, EntryWritesNothingOrTheWholeFile) {
  test::TempTree tree;
  platform::posix::PosixFileSystem files(platform::posix::DriveTable{}, tree.root().string());
  const auto original = HandBuiltFixture();
  const std::string out = (tree.root() / "out.exe").string();
  for (size_t length = 0; length <= original.size(); length += 97) {
    const std::vector<uint8_t> cut(original.begin(), original.begin() + static_cast<ptrdiff_t>(length));
    const auto in = tree.Write("in.exe", cut);
    std::filesystem::remove(out);
    testing::internal::CaptureStdout();
    const int result = UnpackUpx(files, in.c_str(), out.c_str());
    testing::internal::GetCapturedStdout();
    auto unpacked = UnpackUpxImage(ByteView(cut));
    ASSERT_EQ(result, unpacked ? 1 : 0) << length;
    if (!unpacked) {
      EXPECT_FALSE(std::filesystem::exists(out)) << length;
      continue;
    }
    EXPECT_EQ(*tree.Read("out.exe"), std::string(reinterpret_cast<const char*>(UnpackedFileBytes(unpacked->context).data()),
                                                 UnpackedFileBytes(unpacked->context).size()))
        << length;
  }
}

}  // namespace
}  // namespace tk::upx
