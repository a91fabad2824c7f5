// DecodeLzmaStream on streams made by real encoders, on broken streams and
// on overlapping source and destination regions.
#include "unpack/lzmastub/lzma_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <vector>

#include "tests/support/lzma_codecs.h"
#include "tests/support/sample_bytes.h"

namespace tk {
namespace {

constexpr uint8_t kLead = 0x33;      // image bytes in front of the stream
constexpr uint8_t kFill = 0xA5;      // destination bytes before decoding
constexpr uint8_t kGuard = 0x5A;     // bytes after the destination

// An image holding [lead][stream without its leading zero][fill ... dest ... guard].
struct StreamImage {
  std::vector<uint8_t> image;
  size_t source = 0;
  size_t sourceLength = 0;
  size_t dest = 0;
  size_t destLength = 0;
};

StreamImage Place(const std::vector<uint8_t>& stream, size_t destLength) {
  StreamImage s;
  s.source = 16;
  s.sourceLength = stream.size() - 1;
  s.dest = s.source + s.sourceLength + 16;
  s.destLength = destLength;
  s.image.assign(s.dest + destLength + 16, kGuard);
  std::fill(s.image.begin(), s.image.begin() + s.source, kLead);
  std::copy(stream.begin() + 1, stream.end(), s.image.begin() + s.source);
  std::fill(s.image.begin() + s.source + s.sourceLength, s.image.begin() + s.dest + destLength, kFill);
  return s;
}

size_t Decode(StreamImage& s, unsigned lc) {
  return DecodeLzmaStream(s.image, s.source, s.sourceLength, s.dest, s.destLength, lc);
}

std::vector<uint8_t> Dest(const StreamImage& s) {
  return std::vector<uint8_t>(s.image.begin() + s.dest, s.image.begin() + s.dest + s.destLength);
}

struct EncoderCase {
  const char* encoder;
  unsigned lc;
};

void PrintTo(const EncoderCase& c, std::ostream* os) { *os << c.encoder << " lc " << c.lc; }

class LzmaDecoderRoundTrip : public testing::TestWithParam<EncoderCase> {};

// Every literal context width with the encoder that supports it. The byte in
// front of the destination is not zero, so a decoder that took the first
// literal's context from the image instead of 0 decodes garbage for lc > 0.
TEST_P(LzmaDecoderRoundTrip, DecodesTheEncodersBytes) {
  const EncoderCase c = GetParam();
  const std::vector<uint8_t> plain = test::MakeCompressibleBytes(48 * 1024, 100 + c.lc);
  const auto stream = std::string(c.encoder) == "liblzma" ? test::EncodeLzmaWithLiblzma(plain, c.lc)
                                                          : test::EncodeLzmaWithSdk(plain, c.lc);
  ASSERT_TRUE(stream);
  ASSERT_EQ((*stream)[0], 0) << "the range coder's first byte";

  StreamImage s = Place(*stream, plain.size());
  ASSERT_NE(s.image[s.dest - 1], 0);
  EXPECT_EQ(Decode(s, c.lc), plain.size());
  EXPECT_EQ(Dest(s), plain);
  EXPECT_EQ(s.image[s.source - 1], 0) << "the byte before the stream starts the range coder";
  EXPECT_EQ(s.image[s.source - 2], kLead);
  EXPECT_EQ(s.image[s.dest + s.destLength], kGuard);
}

INSTANTIATE_TEST_SUITE_P(Encoders, LzmaDecoderRoundTrip,
                         testing::Values(EncoderCase{"liblzma", 0}, EncoderCase{"liblzma", 1},
                                         EncoderCase{"liblzma", 2}, EncoderCase{"liblzma", 3},
                                         EncoderCase{"liblzma", 4}, EncoderCase{"sdk", 0}, EncoderCase{"sdk", 3},
                                         EncoderCase{"sdk", 5}, EncoderCase{"sdk", 6}, EncoderCase{"sdk", 7},
                                         EncoderCase{"sdk", 8}),
                         [](const testing::TestParamInfo<EncoderCase>& param) {
                           return std::string(param.param.encoder) + "_lc" + std::to_string(param.param.lc);
                         });

// The destination length and the end marker both end decoding normally; the
// destination beyond what was produced keeps its bytes.
TEST(LzmaDecoder, StopsAtDestinationLengthOrEndMarker) {
  const std::vector<uint8_t> plain = test::MakeCompressibleBytes(20000, 7);
  const std::vector<uint8_t> stream = *test::EncodeLzmaWithLiblzma(plain, 3);
  struct Case {
    size_t destLength;
    size_t produced;
  } cases[] = {
      {1, 1},                                // the first literal only
      {plain.size() - 1, plain.size() - 1},  // cut inside the last packet
      {plain.size(), plain.size()},
      {plain.size() + 500, plain.size()},    // the end marker comes first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destLength);
    StreamImage s = Place(stream, c.destLength);
    EXPECT_EQ(Decode(s, 3), c.produced);
    const std::vector<uint8_t> dest = Dest(s);
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + c.produced, dest.begin()));
    EXPECT_TRUE(std::all_of(dest.begin() + c.produced, dest.end(), [](uint8_t b) { return b == kFill; }));
    EXPECT_EQ(s.image[s.dest + c.destLength], kGuard);
  }
}

// Past the end of its input the decoder reads 0xFF bytes, finishes the
// symbol in hand and stops. So a cut stream decodes exactly as the same
// stream followed by 0xFF bytes does, at least as far as every symbol the
// cut input holds whole, stops before the padded one does, and leaves the
// rest of the destination alone.
TEST(LzmaDecoder, InputRunningOutReadsOnesAndStops) {
  const std::vector<uint8_t> plain = test::MakeCompressibleBytes(30000, 8);
  const std::vector<uint8_t> stream = *test::EncodeLzmaWithSdk(plain, 6);
  std::vector<size_t> cuts = {3, 5, 6, stream.size() - 8};
  for (size_t k = 1; k < 40; ++k) cuts.push_back(stream.size() * k / 40);
  for (size_t keep : cuts) {
    SCOPED_TRACE(keep);
    // The destination in front, so that the cut input ends the image.
    auto layout = [&](size_t padding) {
      StreamImage t;
      t.destLength = plain.size();
      t.source = plain.size() + 16;
      t.sourceLength = keep - 1 + padding;
      t.image.assign(t.source + t.sourceLength, kFill);
      std::copy(stream.begin() + 1, stream.begin() + keep, t.image.begin() + t.source);
      std::fill(t.image.begin() + t.source + keep - 1, t.image.end(), 0xFF);
      return t;
    };
    StreamImage cut = layout(0);
    StreamImage padded = layout(64);
    StreamImage sdkImage = layout(0);
    EXPECT_EQ(Decode(cut, 6), 0u);
    Decode(padded, 6);
    // The SDK's decoder stops before the first symbol it lacks input for.
    const test::SdkDecodeResult sdk = test::SdkDecodeInImage(sdkImage.image, sdkImage.source, sdkImage.sourceLength,
                                                             sdkImage.dest, sdkImage.destLength, 6);
    ASSERT_TRUE(sdk.ranOutOfInput());

    const std::vector<uint8_t> dest = Dest(cut);
    const std::vector<uint8_t> reference = Dest(padded);
    const size_t good = std::mismatch(dest.begin(), dest.end(), plain.begin()).first - dest.begin();
    if (keep > stream.size() / 2) {
      EXPECT_GT(good, plain.size() / 3);
    }
    const size_t same = std::mismatch(dest.begin(), dest.end(), reference.begin()).first - dest.begin();
    EXPECT_GE(same, good);
    EXPECT_GE(same, sdk.produced) << "every symbol the input holds whole is kept";
    EXPECT_LT(same, plain.size()) << "the padded stream decodes further";
    EXPECT_TRUE(std::all_of(dest.begin() + same, dest.end(), [](uint8_t b) { return b == kFill; }));
  }
}

// Refused calls change nothing, not even the byte before the stream.
TEST(LzmaDecoder, RefusesBadRegionsAndLiteralWidths) {
  const std::vector<uint8_t> stream = *test::EncodeLzmaWithLiblzma(test::MakeCompressibleBytes(500, 9), 3);
  const StreamImage base = Place(stream, 500);
  const size_t size = base.image.size();
  struct Case {
    const char* name;
    size_t source, sourceLength, dest, destLength;
    unsigned lc;
  } cases[] = {
      {"lc 9", base.source, base.sourceLength, base.dest, 500, 9},
      {"no byte before the source", 0, base.sourceLength, base.dest, 500, 3},
      {"empty source", base.source, 0, base.dest, 500, 3},
      {"empty destination", base.source, base.sourceLength, base.dest, 0, 3},
      {"source past the image", base.source, size - base.source + 1, base.dest, 500, 3},
      {"destination past the image", base.source, base.sourceLength, base.dest, size - base.dest + 1, 3},
      {"huge source length", base.source, SIZE_MAX, base.dest, 500, 3},
      {"huge destination offset", base.source, base.sourceLength, SIZE_MAX, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> image = base.image;
    EXPECT_EQ(DecodeLzmaStream(image, c.source, c.sourceLength, c.dest, c.destLength, c.lc), 0u);
    EXPECT_EQ(image, base.image);
  }
}

// The packer's own layout: the stream lies at the end of the destination
// (plus a margin), so the output grows towards input that is still to be
// read, and the decoder must read it from the image as it goes.
TEST(LzmaDecoder, DecodesInPlaceOverItsOwnStream) {
  for (unsigned lc : {0u, 3u, 8u}) {
    SCOPED_TRACE(lc);
    const std::vector<uint8_t> plain = test::MakeCompressibleBytes(64 * 1024, 20 + lc);
    const std::vector<uint8_t> stream = *test::EncodeLzma(plain, lc);
    const size_t margin = 64;
    std::vector<uint8_t> image(plain.size() + margin + 16, kFill);
    const size_t dest = 8;
    const size_t source = dest + plain.size() + margin - (stream.size() - 1);
    std::copy(stream.begin() + 1, stream.end(), image.begin() + source);
    ASSERT_LT(source, dest + plain.size()) << "the regions overlap";
    EXPECT_EQ(DecodeLzmaStream(image, source, image.size() - source, dest, plain.size(), lc), plain.size());
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), image.begin() + dest));
  }
}

// Where the output overtakes the input, later input reads see the bytes just
// written. The LZMA SDK's LzmaDecode, run on the same image, reads through
// its input pointer and writes in place in the same order, so the two must
// leave identical images; a decoder that read from a copy of the input
// would not.
TEST(LzmaDecoder, OutputOvertakingInputIsReadBack) {
  const std::vector<uint8_t> plain = test::MakeCompressibleBytes(16 * 1024, 31);
  size_t differsFromCopy = 0;
  for (unsigned lc : {0u, 3u, 8u}) {
    const std::vector<uint8_t> stream = *test::EncodeLzma(plain, lc);
    for (size_t ahead : {size_t{4}, size_t{5}, size_t{40}, size_t{300}, stream.size() / 2}) {
      SCOPED_TRACE(testing::Message() << "lc " << lc << ", destination " << ahead << " bytes into the stream");
      std::vector<uint8_t> image(64 + stream.size() + plain.size() + 4096, kFill);
      const size_t source = 64;
      std::copy(stream.begin() + 1, stream.end(), image.begin() + source);
      const size_t sourceLength = image.size() - source;
      const size_t dest = source + ahead;
      std::vector<uint8_t> oracle = image;
      std::vector<uint8_t> fromCopy = image;

      DecodeLzmaStream(image, source, sourceLength, dest, plain.size(), lc);
      const test::SdkDecodeResult sdk = test::SdkDecodeInImage(oracle, source, sourceLength, dest, plain.size(), lc);
      ASSERT_FALSE(sdk.ranOutOfInput());
      EXPECT_EQ(image, oracle);

      // The same decode with the input taken from a separate buffer.
      std::vector<uint8_t> input(fromCopy.begin() + source - 1, fromCopy.end());
      std::vector<uint8_t> split(input.size() + plain.size() + 1, kFill);
      std::copy(input.begin(), input.end(), split.begin());
      DecodeLzmaStream(split, 1, input.size() - 1, input.size(), plain.size(), lc);
      if (!std::equal(split.begin() + input.size(), split.end() - 1, image.begin() + dest)) ++differsFromCopy;
    }
  }
  EXPECT_GT(differsFromCopy, 0u) << "the layouts must make the reading order matter";
}

// Damaged and random streams: every stop (distance beyond the output, a
// repeat before any byte, the end marker, the destination's end) must leave
// exactly what the SDK's decoder leaves, up to where the SDK stops for want
// of input; no read or write may leave the regions.
TEST(LzmaDecoder, MatchesTheSdkOnDamagedStreams) {
  const std::vector<uint8_t> plain = test::MakeCompressibleBytes(4096, 41);
  const std::vector<uint8_t> good = *test::EncodeLzmaWithSdk(plain, 3);
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> stream;
    unsigned lc = static_cast<unsigned>(rng() % 9);
    if (round % 2 == 0) {
      stream.resize(5 + rng() % 400);
      for (uint8_t& b : stream) b = static_cast<uint8_t>(rng());
    } else {
      stream = good;
      lc = 3;
      for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips) {
        stream[1 + rng() % (stream.size() - 1)] ^= static_cast<uint8_t>(1u << (rng() % 8));
      }
    }
    stream[0] = 0;
    StreamImage ours = Place(stream, 2048 + rng() % 4096);
    StreamImage sdkImage = ours;
    Decode(ours, lc);
    const test::SdkDecodeResult sdk =
        test::SdkDecodeInImage(sdkImage.image, sdkImage.source, sdkImage.sourceLength, sdkImage.dest,
                               sdkImage.destLength, lc);
    if (sdk.ranOutOfInput()) {
      const std::vector<uint8_t> a = Dest(ours);
      const std::vector<uint8_t> b = Dest(sdkImage);
      EXPECT_TRUE(std::equal(a.begin(), a.begin() + sdk.produced, b.begin()));
    } else {
      EXPECT_EQ(ours.image, sdkImage.image);
    }
  }
}

}  // namespace
}  // namespace tk
