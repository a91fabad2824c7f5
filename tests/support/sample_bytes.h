// Deterministic sample data for codec tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tk::test {

// Bytes with the structure a compressor exploits: literal stretches of all
// byte values and of a small alphabet, copies of earlier bytes at short,
// medium and long distances (some at the same distance as the copy before),
// and runs. The same seed gives the same bytes.
std::vector<uint8_t> MakeCompressibleBytes(size_t size, uint32_t seed);

}  // namespace tk::test
