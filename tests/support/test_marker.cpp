// Test markers decoded at run time from a masked form, with a mask the
// compiler cannot see through, so the text never stands in a binary.
#include "tests/support/test_marker.h"

namespace tk::test {
namespace {

// Read at run time; a constant would let the compiler fold the decoding and
// store the marker as immediates.
volatile uint8_t gMarkerMask = 0x5A;

template <size_t N>
std::string Decode(const uint8_t (&masked)[N]) {
  const uint8_t mask = gMarkerMask;
  std::string text(N, '\0');
  for (size_t i = 0; i < N; ++i) text[i] = static_cast<char>(masked[i] ^ mask);
  return text;
}

// Each byte XOR 0x5A.
constexpr uint8_t kSetB[] = {0x0E, 0x1B, 0x08, 0x14, 0x11, 0x13, 0x16, 0x16, 0x1F, 0x08, 0x77,
                             0x0E, 0x1F, 0x09, 0x0E, 0x77, 0x09, 0x1B, 0x17, 0x0A, 0x16, 0x1F};
constexpr uint8_t kSetA[] = {0x0E, 0x1B, 0x08, 0x14, 0x11, 0x13, 0x16, 0x16, 0x1F, 0x08, 0x77, 0x1C, 0x16,
                             0x13, 0x0A, 0x0A, 0x1F, 0x1E, 0x77, 0x09, 0x1B, 0x17, 0x0A, 0x16, 0x1F};

std::vector<uint8_t> Wrap(const std::string& text) {
  std::string file = "sample: " + text + "\r\n";
  return {file.begin(), file.end()};
}

}  // namespace

std::string SetBMarkerText() { return Decode(kSetB); }
std::string SetAMarkerText() { return Decode(kSetA); }

std::vector<uint8_t> FlipTopBits(std::vector<uint8_t> bytes) {
  for (uint8_t& b : bytes) b ^= 0x80;
  return bytes;
}

std::vector<uint8_t> SetBTestFile() { return Wrap(SetBMarkerText()); }
std::vector<uint8_t> SetATestFile() { return FlipTopBits(Wrap(SetAMarkerText())); }

}  // namespace tk::test
