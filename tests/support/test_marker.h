// The test markers of the shipped signature sets, built at run time: no
// binary may carry a detectable marker in clear, test programs included.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tk::test {

// The text whose presence (with at least one byte after it) set B detects.
std::string SetBMarkerText();
// The text that set A detects after the top bits are flipped; a file carries
// it with every byte XOR 0x80.
std::string SetAMarkerText();

// Every byte XOR 0x80.
std::vector<uint8_t> FlipTopBits(std::vector<uint8_t> bytes);

// File contents that the shipped sets detect: some bytes, the marker, and a
// line end behind it. Set B finds the first; the second holds set A's marker
// flipped, so only set A over the flipped bytes finds it.
std::vector<uint8_t> SetBTestFile();
std::vector<uint8_t> SetATestFile();

}  // namespace tk::test
