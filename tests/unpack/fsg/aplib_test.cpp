// aPLib decoding: round trips through the test encoder, the format's edges
// in hand-built streams, and streams that would leave the image.
#include "unpack/fsg/aplib.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "tests/support/aplib_encoder.h"
#include "tests/support/fsg_builder.h"

namespace tk {
namespace {

using test::AplibWriter;
using test::CompressAplib;

// An image holding `room` output bytes followed by the stream.
struct DecodeResult {
  bool ok = false;
  std::vector<uint8_t> output;  // the bytes written, up to the final destination
  size_t consumed = 0;          // stream bytes read
};

DecodeResult Decode(const std::vector<uint8_t>& stream, size_t room) {
  std::vector<uint8_t> image(room, 0);
  image.insert(image.end(), stream.begin(), stream.end());
  AplibStream state = AplibStream::At(room, 0);
  DecodeResult result;
  result.ok = DepackAplib(state, image);
  result.output.assign(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(std::min(state.destination, room)));
  result.consumed = state.source - room;
  return result;
}

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(AplibRoundTrip, EncoderOutputDecodesToTheInput) {
  std::mt19937 random(7);
  std::vector<uint8_t> noise(5000);
  for (auto& b : noise) b = static_cast<uint8_t>(random());
  const struct {
    const char* name;
    std::vector<uint8_t> data;
  } cases[] = {
      {"one byte", {0x42}},
      {"zeros", std::vector<uint8_t>(70000, 0)},
      {"noise", noise},
      {"text", Bytes("abracadabra abracadabra, the rain in spain stays mainly in the plain plain plain")},
      {"program-like", test::MakeProgramBytes(200000, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> stream = CompressAplib(c.data);
    const DecodeResult result = Decode(stream, c.data.size());
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.output, c.data);
    EXPECT_EQ(result.consumed, stream.size());
  }
}

TEST(AplibRoundTrip, EncoderUsesEveryItemKind) {
  // The encoder must exercise the decoder: a program-like input needs all
  // five kinds, so a decoder that gets one of them wrong fails the round trip.
  AplibWriter writer(0);
  const std::vector<uint8_t> data = test::MakeProgramBytes(200000, 2);
  CompressAplib(data, &writer);
  for (auto item : {AplibWriter::Item::kLiteral, AplibWriter::Item::kShortMatch, AplibWriter::Item::kLongMatch,
                    AplibWriter::Item::kRepeatMatch, AplibWriter::Item::kNibbleMatch}) {
    EXPECT_GT(writer.count(item), 0u) << static_cast<int>(item);
  }
}

TEST(AplibEdges, EndMarkRightAfterTheFirstByte) {
  // Offset 0 ends the stream whatever the length bit: the literal, one
  // control byte and the end byte.
  for (uint8_t endByte : {uint8_t{0x00}, uint8_t{0x01}}) {
    AplibWriter writer(0x99);
    writer.Bit(1);
    writer.Bit(1);
    writer.Bit(0);
    writer.Byte(endByte);
    const std::vector<uint8_t> stream = writer.Finish();  // a second end mark that must not be read
    const DecodeResult result = Decode(stream, 16);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.output, std::vector<uint8_t>{0x99});
    EXPECT_EQ(result.consumed, 3u);
  }
}

TEST(AplibEdges, HandBuiltItems) {
  struct Case {
    const char* name;
    void (*build)(AplibWriter&);
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      {"offset 1 length 5 repeats the byte", [](AplibWriter& w) { w.LongMatch(1, 5); }, Bytes("AAAAAA")},
      {"nibble offset 0 writes a zero", [](AplibWriter& w) { w.NibbleMatch(0); }, {'A', 0}},
      {"nibble offset copies one byte", [](AplibWriter& w) { w.Literal('B'); w.NibbleMatch(2); }, Bytes("ABA")},
      {"short match of 3", [](AplibWriter& w) { w.Literal('B'); w.ShortMatch(2, 3); }, Bytes("ABABA")},
      {"repeat after a literal reuses the last offset",
       [](AplibWriter& w) {
         w.Literal('B');
         w.Literal('C');
         w.ShortMatch(3, 2);  // AB
         w.Literal('x');
         w.RepeatMatch(4);  // from 3 back: ABxA
       },
       Bytes("ABCABxABxA")},
      {"gamma 2 right after a match is a low offset, not a repeat",
       [](AplibWriter& w) {
         for (char c : std::string("BCDEFGHIJ")) w.Literal(static_cast<uint8_t>(c));
         w.ShortMatch(5, 2);   // FG, last offset 5
         w.LongMatch(10, 4);   // gamma 2 (after a match) and low byte 10: CDEF
       },
       Bytes("ABCDEFGHIJFGCDEF")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AplibWriter writer('A');
    c.build(writer);
    const std::vector<uint8_t> stream = writer.Finish();
    const DecodeResult result = Decode(stream, 64);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.output, c.expected);
    EXPECT_EQ(result.consumed, stream.size());
  }
}

TEST(AplibEdges, LongMatchLengthGrowsWithTheOffset) {
  // The coded length is 2; the decoder adds the bonus for the offset's size.
  const struct {
    uint32_t offset;
    uint32_t bonus;
  } cases[] = {{127, 2}, {128, 0}, {1279, 0}, {1280, 1}, {31999, 1}, {32000, 2}};
  std::mt19937 random(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    std::vector<uint8_t> expected(c.offset);
    for (auto& b : expected) b = static_cast<uint8_t>(random());
    AplibWriter writer(expected[0]);
    for (size_t i = 1; i < expected.size(); ++i) writer.Literal(expected[i]);
    writer.Bit(1);
    writer.Bit(0);
    writer.Gamma((c.offset >> 8) + 3);  // after a literal
    writer.Byte(static_cast<uint8_t>(c.offset));
    writer.Gamma(2);
    const uint32_t length = 2 + c.bonus;
    for (uint32_t i = 0; i < length; ++i) {
      const uint8_t copied = expected[expected.size() - c.offset];
      expected.push_back(copied);
    }
    const std::vector<uint8_t> stream = writer.Finish();
    const DecodeResult result = Decode(stream, expected.size() + 8);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.output, expected);
  }
}

TEST(AplibEdges, TwoStreamsInARow) {
  const std::vector<uint8_t> first = Bytes("first stream, first stream");
  const std::vector<uint8_t> second = Bytes("and the second one");
  std::vector<uint8_t> image(64, 0);
  const std::vector<uint8_t> a = CompressAplib(first);
  const std::vector<uint8_t> b = CompressAplib(second);
  image.insert(image.end(), a.begin(), a.end());
  image.insert(image.end(), b.begin(), b.end());

  AplibStream stream = AplibStream::At(64, 0);
  ASSERT_TRUE(DepackAplib(stream, image));
  EXPECT_EQ(stream.source, 64 + a.size());
  // Only the source carries over; the second stream starts a new control byte.
  stream = AplibStream::At(stream.source, 32);
  ASSERT_TRUE(DepackAplib(stream, image));
  EXPECT_EQ(stream.source, image.size());
  EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(first.size())), first);
  EXPECT_EQ(std::vector<uint8_t>(image.begin() + 32, image.begin() + 32 + static_cast<std::ptrdiff_t>(second.size())),
            second);
}

TEST(AplibFailures, StreamsThatLeaveTheImage) {
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    size_t room;
  };
  auto build = [](void (*items)(AplibWriter&)) {
    AplibWriter writer('A');
    items(writer);
    return writer.Finish();
  };
  const std::vector<uint8_t> whole = CompressAplib(Bytes("a literal that fills the room exactly"));
  const Case cases[] = {
      {"match before the image start", build([](AplibWriter& w) { w.LongMatch(2, 4); }), 16},
      {"short match before the image start", build([](AplibWriter& w) { w.ShortMatch(5, 2); }), 16},
      {"output past the room runs into the stream and past the end",
       build([](AplibWriter& w) { w.LongMatch(1, 200); }), 16},
      {"stream cut before its control byte", std::vector<uint8_t>(whole.begin(), whole.begin() + 1), 64},
      {"stream cut before its end byte", std::vector<uint8_t>(whole.begin(), whole.end() - 1), 64},
      {"empty stream", {}, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> image(c.room, 0);
    image.insert(image.end(), c.stream.begin(), c.stream.end());
    AplibStream state = AplibStream::At(c.room, 0);
    EXPECT_FALSE(DepackAplib(state, image));
  }
  // A literal that would be written one past the image's last byte.
  std::vector<uint8_t> image = CompressAplib(Bytes("xy"));
  AplibStream state = AplibStream::At(0, image.size() - 1);
  EXPECT_FALSE(DepackAplib(state, image));
}

TEST(AplibBits, BitsComeMostSignificantFirstAndGammaPairsThem) {
  // Control byte 1011'0000: bits 1, 0, then gamma (1,1)(0,0) = 0b110 = 6.
  const std::vector<uint8_t> bytes{0xB0};
  const ByteView image(bytes.data(), bytes.size());
  AplibStream stream = AplibStream::At(0, 0);
  EXPECT_EQ(GetAplibBit(stream, image), 1u);
  EXPECT_EQ(GetAplibBit(stream, image), 0u);
  EXPECT_EQ(GetAplibGamma(stream, image), 6u);
  EXPECT_EQ(stream.source, 1u);
  EXPECT_EQ(GetAplibBit(stream, image), 0u);
  EXPECT_EQ(GetAplibBit(stream, image), 0u);
  EXPECT_EQ(GetAplibBit(stream, image), std::nullopt);  // the next control byte is outside
}

}  // namespace
}  // namespace tk
