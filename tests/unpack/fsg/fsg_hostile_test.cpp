// Damaged input: truncated and bit-flipped packed files and random streams
// must fail cleanly, never read or write outside their buffers (run under
// the asan preset to make that visible).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <vector>

#include "tests/support/fsg_builder.h"
#include "tests/support/pe_reader.h"
#include "unpack/fsg/aplib.h"
#include "unpack/fsg/fsg_unpacker.h"

namespace tk {
namespace {

std::vector<std::vector<uint8_t>> Samples() {
  std::vector<std::vector<uint8_t>> samples;
  for (int variant : {133, 200, 131}) {
    test::FsgPackSpec packing;
    packing.variant = variant;
    packing.program = test::MakeProgramBytes(0x3000, 5);
    std::fill(packing.program.begin() + 0x2000, packing.program.begin() + 0x2100, 0);
    packing.libraries = {{"K.dll", 0x3000, {{"Name", 0}, {"", 7}}}, {"U.dll", 0x3010, {{"Other", 0}}}};
    if (variant != 200) packing.streamStarts = {0, 0x1000};
    packing.overlay = {1, 2, 3};
    samples.push_back(test::BuildFsgPacked(packing).file);
  }
  std::ifstream real(std::string(TK_SHARED_FIXTURES) + "/packed/fsg133-unpackme.exe", std::ios::binary);
  if (real) {
    samples.emplace_back(std::istreambuf_iterator<char>(real), std::istreambuf_iterator<char>());
  } else {
    std::cerr << "shared fixture absent, built samples only: " TK_SHARED_FIXTURES "/packed/fsg133-unpackme.exe\n";
  }
  return samples;
}

TEST(FsgHostile, TruncatedCopiesFailCleanly) {
  testing::internal::CaptureStdout();  // each one prints the invalid-file text
  for (const auto& sample : Samples()) {
    ASSERT_TRUE(fsg::UnpackFsgBuffer(sample));
    const size_t step = std::max<size_t>(1, sample.size() / 600);
    for (size_t length = 0; length < sample.size(); length += step) {
      // Anything short of the whole file cuts the highest section's raw data.
      const auto out = fsg::UnpackFsgBuffer(std::vector<uint8_t>(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(length)));
      EXPECT_FALSE(out) << length;
    }
  }
  testing::internal::GetCapturedStdout();
}

// Where a packed sample's overlay starts: after the highest section's raw data.
size_t OverlayStart(const std::vector<uint8_t>& sample) {
  const auto pe = test::ReadPeSummary(sample);
  size_t end = 0;
  if (pe) {
    for (const auto& section : pe->sections) end = std::max<size_t>(end, size_t{section.pointerToRawData} + section.sizeOfRawData);
  }
  return end;
}

// Flipped copies fail or unpack; the overlay, which no header describes, is
// carried over as it stands whatever else a flip outside the headers changed.
TEST(FsgHostile, BitFlippedCopiesKeepTheOverlay) {
  std::mt19937 random(11);
  testing::internal::CaptureStdout();  // flipped raw sizes print the invalid-file text
  for (const auto& sample : Samples()) {
    const auto pe = test::ReadPeSummary(sample);
    ASSERT_TRUE(pe);
    const size_t headersEnd = pe->sizeOfHeaders, overlayAt = OverlayStart(sample);
    ASSERT_LE(overlayAt, sample.size());
    const size_t overlaySize = sample.size() - overlayAt;
    const auto original = fsg::UnpackFsgBuffer(sample);
    ASSERT_TRUE(original);
    // A flip in the overlay is one in the output's tail, and nowhere else.
    for (size_t bit = 0; bit < overlaySize * 8; ++bit) {
      std::vector<uint8_t> copy = sample;
      copy[overlayAt + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      auto expected = *original;
      expected[expected.size() - overlaySize + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      const auto out = fsg::UnpackFsgBuffer(std::move(copy));
      ASSERT_TRUE(out) << "overlay bit " << bit;
      EXPECT_EQ(*out, expected) << "overlay bit " << bit;
    }
    const int rounds = sample.size() > 0x10000 ? 120 : 1500;
    for (int round = 0; round < rounds; ++round) {
      std::vector<uint8_t> copy = sample;
      // Mostly the headers, the loader and the streams' start, where one bit
      // changes the most; sometimes anywhere.
      const int flips = 1 + static_cast<int>(random() % 3);
      bool headersKept = true;
      for (int f = 0; f < flips; ++f) {
        size_t at = random() % copy.size();
        if (random() % 2 == 0) at = random() % std::min<size_t>(copy.size(), 0x600);
        copy[at] ^= static_cast<uint8_t>(1u << (random() % 8));
        headersKept = headersKept && at >= headersEnd;
      }
      const std::vector<uint8_t> overlay(copy.begin() + static_cast<std::ptrdiff_t>(overlayAt), copy.end());
      const auto out = fsg::UnpackFsgBuffer(std::move(copy));
      if (!out || !headersKept) continue;
      ASSERT_GE(out->size(), overlaySize) << "round " << round;
      EXPECT_TRUE(std::equal(overlay.begin(), overlay.end(), out->end() - static_cast<std::ptrdiff_t>(overlaySize)))
          << "round " << round;
    }
  }
  testing::internal::GetCapturedStdout();
}

TEST(FsgHostile, RandomStreamsStayInsideTheImage) {
  std::mt19937 random(13);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> image(512 + random() % 512, 0);
    const size_t source = image.size() - 1 - random() % 128;
    for (size_t i = source; i < image.size(); ++i) image[i] = static_cast<uint8_t>(random());
    AplibStream stream = AplibStream::At(source, random() % source);
    const bool ok = DepackAplib(stream, image);
    EXPECT_LE(stream.source, image.size());
    EXPECT_LE(stream.destination, image.size());
    if (ok) {
      EXPECT_TRUE(stream.done);
    }
  }
}

}  // namespace
}  // namespace tk
