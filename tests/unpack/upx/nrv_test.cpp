// Tests of NRV2B/2D/2E decoding against streams made by the UCL compressor,
// hand-built streams for single coding cases, and the choice of algorithm
// from the stub's decompressor loop.
#include "unpack/upx/nrv.h"

#include <gtest/gtest.h>

#include "tests/support/nrv_streams.h"
#include "tests/support/upx_fixture.h"
#include "unpack/upx/upx_pipeline.h"

namespace tk::upx {
namespace {

using test::NrvCompress;
using test::NrvStreamWriter;

constexpr NrvAlgorithm kAlgorithms[] = {NrvAlgorithm::k2B, NrvAlgorithm::k2D, NrvAlgorithm::k2E};

const char* NameOf(NrvAlgorithm algorithm) {
  switch (algorithm) {
    case NrvAlgorithm::k2B: return "NRV2B";
    case NrvAlgorithm::k2D: return "NRV2D";
    case NrvAlgorithm::k2E: return "NRV2E";
  }
  return "?";
}

// A block of random bytes repeated `distance` bytes later, with random bytes
// between: the one match the compressor can make is at exactly that distance.
std::vector<uint8_t> RepeatAtDistance(size_t distance) {
  std::vector<uint8_t> noise(distance);
  uint32_t state = 0x9E3779B9u;
  for (auto& b : noise) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(state >> 24);
  }
  std::vector<uint8_t> block(noise.begin(), noise.begin() + 40);
  std::vector<uint8_t> out = noise;
  out.insert(out.end(), block.begin(), block.end());
  return out;
}

// Decodes `stream` placed after `room` bytes of output space, at the end of the buffer.
std::optional<std::vector<uint8_t>> Decode(NrvAlgorithm algorithm, const std::vector<uint8_t>& stream, size_t room,
                                           size_t* inputEnd = nullptr) {
  std::vector<uint8_t> buffer(room, 0xCC);
  buffer.insert(buffer.end(), stream.begin(), stream.end());
  const auto decoded = DecodeNrv(algorithm, buffer, room, 0);
  if (!decoded) return std::nullopt;
  if (inputEnd) *inputEnd = decoded->inputEnd - room;
  return std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(decoded->outputEnd));
}

TEST(NrvTest, DecodesWhatUclCompressed) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  };
  const std::vector<Case> cases = {
      {"code-like", test::CodeLikeBytes(40000, 1)},
      {"zeros: long runs at distance 1", std::vector<uint8_t>(9000, 0)},
      {"one byte", {0x42}},
      {"nothing: only the end marker", {}},
      // Around the distances beyond which a match is one byte longer.
      {"distance 0x500", RepeatAtDistance(0x500)},
      {"distance 0x501", RepeatAtDistance(0x501)},
      {"distance 0xD00", RepeatAtDistance(0xD00)},
      {"distance 0xD01", RepeatAtDistance(0xD01)},
      {"distance 0x10000", RepeatAtDistance(0x10000)},
  };
  for (const NrvAlgorithm algorithm : kAlgorithms) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(NameOf(algorithm)) + ": " + c.name);
      const auto stream = NrvCompress(algorithm, c.data);
      size_t inputEnd = 0;
      const auto decoded = Decode(algorithm, stream, c.data.size(), &inputEnd);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(*decoded, c.data);
      EXPECT_EQ(inputEnd, stream.size()) << "the whole stream, and no more, is read";
    }
  }
}

TEST(NrvTest, FailsWhenTheStreamOrTheOutputLeavesTheBuffer) {
  const auto data = test::CodeLikeBytes(6000, 2);
  for (const NrvAlgorithm algorithm : kAlgorithms) {
    SCOPED_TRACE(NameOf(algorithm));
    const auto stream = NrvCompress(algorithm, data);
    // A stream cut short runs past the end of the buffer before its end marker.
    for (size_t cut : {size_t{1}, size_t{2}, size_t{4}, size_t{5}, stream.size() / 2, stream.size()}) {
      const std::vector<uint8_t> shortStream(stream.begin(), stream.end() - static_cast<ptrdiff_t>(cut));
      EXPECT_FALSE(Decode(algorithm, shortStream, data.size())) << "cut " << cut;
    }
    // The output placed at the end of the buffer: room for every byte decodes,
    // one byte less fails.
    for (size_t room : {data.size(), data.size() - 1}) {
      std::vector<uint8_t> buffer = stream;
      buffer.resize(stream.size() + room, 0);
      const auto decoded = DecodeNrv(algorithm, buffer, 0, stream.size());
      EXPECT_EQ(decoded.has_value(), room == data.size()) << "room " << room;
    }
    // Offsets outside the buffer.
    std::vector<uint8_t> buffer = stream;
    EXPECT_FALSE(DecodeNrv(algorithm, buffer, buffer.size() + 1, 0));
    EXPECT_FALSE(DecodeNrv(algorithm, buffer, 0, buffer.size() + 1));
  }
}

TEST(NrvTest, HandBuiltStreamsShowSingleCases) {
  {
    SCOPED_TRACE("a first match that repeats the last distance uses the initial distance 1");
    NrvStreamWriter w;
    w.Literal('A');
    w.RepeatMatch(1);  // two bytes
    w.Literal('B');
    w.EndMarker();
    EXPECT_EQ(Decode(NrvAlgorithm::k2B, w.bytes(), 16), (std::vector<uint8_t>{'A', 'A', 'A', 'B'}));
  }
  for (const auto& [distance, extra] : {std::pair<uint32_t, size_t>{0xD00, 0}, {0xD01, 1}}) {
    SCOPED_TRACE("distance " + std::to_string(distance));
    NrvStreamWriter w;
    std::vector<uint8_t> expected;
    for (uint32_t i = 0; i < distance; ++i) {
      expected.push_back(static_cast<uint8_t>(i * 7 + i / 256));
      w.Literal(expected.back());
    }
    w.Match(distance, 2);  // three bytes, four beyond 0xD00
    for (size_t i = 0; i < 3 + extra; ++i) expected.push_back(expected[expected.size() - distance]);
    w.EndMarker();
    EXPECT_EQ(Decode(NrvAlgorithm::k2B, w.bytes(), distance + 16), expected);
  }
  {
    SCOPED_TRACE("overlapping match: each byte copied after the one before was written");
    NrvStreamWriter w;
    w.Literal(1);
    w.Literal(2);
    w.Match(2, 5);  // six bytes from two back
    w.EndMarker();
    EXPECT_EQ(Decode(NrvAlgorithm::k2B, w.bytes(), 16), (std::vector<uint8_t>{1, 2, 1, 2, 1, 2, 1, 2}));
  }
  {
    SCOPED_TRACE("a stream of literals without an end marker runs past the buffer");
    NrvStreamWriter w;
    for (int i = 0; i < 40; ++i) w.Literal(static_cast<uint8_t>(i));
    EXPECT_FALSE(Decode(NrvAlgorithm::k2B, w.bytes(), 64));
  }
  {
    SCOPED_TRACE("a match may reach before the destination, but not before the buffer");
    NrvStreamWriter w;
    w.Literal('x');
    w.Match(4, 1);  // two bytes from four back, before the destination
    w.EndMarker();
    std::vector<uint8_t> buffer = {'a', 'b', 'c', 0, 0, 0, 0, 0};
    const size_t source = buffer.size();
    buffer.insert(buffer.end(), w.bytes().begin(), w.bytes().end());
    const auto decoded = DecodeNrv(NrvAlgorithm::k2B, buffer, source, 3);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->outputEnd, 6u);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 6), (std::vector<uint8_t>{'a', 'b', 'c', 'x', 'a', 'b'}));
    buffer.erase(buffer.begin(), buffer.begin() + 3);
    EXPECT_FALSE(DecodeNrv(NrvAlgorithm::k2B, buffer, source - 3, 0));
  }
  {
    SCOPED_TRACE("a match from one byte before the buffer is refused");
    NrvStreamWriter w;
    w.Literal('x');
    w.Match(5, 1);  // the buffer starts four back
    w.EndMarker();
    std::vector<uint8_t> buffer = {'a', 'b', 'c', 0, 0, 0, 0, 0};
    const size_t source = buffer.size();
    buffer.insert(buffer.end(), w.bytes().begin(), w.bytes().end());
    EXPECT_FALSE(DecodeNrv(NrvAlgorithm::k2B, buffer, source, 3));
  }
}

// The algorithm comes from the decompressor loop in the stub; a payload
// compressed with one algorithm unpacks only when the stub names that one.
TEST(NrvTest, ChoosesTheAlgorithmFromTheStubLoop) {
  using test::UpxLoop;
  struct Case {
    const char* name;
    NrvAlgorithm packedWith;
    UpxLoop loop;
    std::pair<uint8_t, uint8_t> jumps;
    bool secondLoop;
    std::optional<int> variant;  // nothing: the stub is refused
  };
  const std::vector<Case> cases = {
      {"EF 09: NRV2B", NrvAlgorithm::k2B, UpxLoop::kPrimary, {0xEF, 0x09}, false, 0},
      {"0B 28: NRV2E", NrvAlgorithm::k2E, UpxLoop::kPrimary, {0x0B, 0x28}, false, 0},
      {"0B 09: NRV2D", NrvAlgorithm::k2D, UpxLoop::kPrimary, {0x0B, 0x09}, false, 0},
      {"other encoding, any other pair: NRV2D", NrvAlgorithm::k2D, UpxLoop::kOtherEncoding, {0x12, 0x34}, false, 0},
      {"other encoding, EF 09: NRV2B", NrvAlgorithm::k2B, UpxLoop::kOtherEncoding, {0xEF, 0x09}, false, 0},
      // The other encoding comes first in the stub, but the first pattern
      // (the second loop, NRV2E jumps) is searched first and decides.
      {"both primary loops: the first pattern decides", NrvAlgorithm::k2E, UpxLoop::kOtherEncoding, {0xEF, 0x09}, true, 0},
      {"alternative loop, EF 09: NRV2B variant 1", NrvAlgorithm::k2B, UpxLoop::kAlternative, {0xEF, 0x09}, false, 1},
      {"alternative loop, other jumps: refused", NrvAlgorithm::k2E, UpxLoop::kAlternative, {0x0B, 0x28}, false, std::nullopt},
      {"no loop: refused", NrvAlgorithm::k2B, UpxLoop::kNone, {0, 0}, false, std::nullopt},
  };
  const auto payload = test::CodeLikeBytes(5000, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::UpxFixtureOptions options;
    options.algorithm = c.packedWith;
    options.loop = c.loop;
    options.jumps = c.jumps;
    options.secondLoop = c.secondLoop;
    options.secondLoopJumps = {0x0B, 0x28};
    options.payload = payload;
    const auto fixture = test::BuildUpxFixture(options);
    const auto unpacked = UnpackUpxImage(ByteView(fixture.file));
    if (!c.variant) {
      ASSERT_FALSE(unpacked);
      EXPECT_EQ(unpacked.error().code, UpxError::kNoDecompressor);
      continue;
    }
    ASSERT_TRUE(unpacked) << static_cast<int>(unpacked.error().code);
    EXPECT_EQ(unpacked->stub.variant, *c.variant);
    const ByteView image = unpacked->context.ImageView();
    EXPECT_TRUE(image.EqualsAt(fixture.destinationRva, payload));
    if (*c.variant == 1) {
      EXPECT_EQ(unpacked->stub.outputEnd, fixture.destinationRva + payload.size());
    } else {
      EXPECT_FALSE(unpacked->stub.outputEnd) << "only the alternative loop records the output end";
    }
  }
}

}  // namespace
}  // namespace tk::upx
