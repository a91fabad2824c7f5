// Executables for identification and restoration tests: PE files that carry
// given bytes (a test marker), files of several images, the infection
// trailer. Markers come from test_marker.h at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tk::test {

// A PlainPe of `size` bytes whose section holds `carried` near its start.
std::vector<uint8_t> PeCarrying(size_t size, const std::vector<uint8_t>& carried, uint32_t seed);

// The infection trailer: a NUL byte, the marker word in mixed case and five
// more bytes.
std::vector<uint8_t> InfectionTrailer();

// The parts one after another.
std::vector<uint8_t> Concat(const std::vector<std::vector<uint8_t>>& parts);

inline std::string AsText(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace tk::test
