// Worm-shaped test files.
#include "tests/support/worm_files.h"

#include <algorithm>

#include "tests/support/pe_builder.h"

namespace tk::test {

std::vector<uint8_t> PeCarrying(size_t size, const std::vector<uint8_t>& carried, uint32_t seed) {
  std::vector<uint8_t> file = PlainPe(size, seed);
  constexpr size_t kAt = PeBuilder::kFileAlignment + 0x40;
  std::copy(carried.begin(), carried.end(), file.begin() + kAt);
  return file;
}

std::vector<uint8_t> InfectionTrailer() {
  // Spelt out at run time, one letter at a time, upper case for every other.
  const char letters[] = {'k', 'e', 'f', 'r', 'a'};
  std::vector<uint8_t> trailer = {0};
  for (size_t i = 0; i < sizeof letters; ++i) {
    trailer.push_back(static_cast<uint8_t>(i % 2 == 0 ? letters[i] - 32 : letters[i]));
  }
  trailer.insert(trailer.end(), {1, 2, 3, 4, 5});
  return trailer;
}

std::vector<uint8_t> Concat(const std::vector<std::vector<uint8_t>>& parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace tk::test
