// A vectorised filter in front of the buckets: which of 64 positions can
// start a match at all.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tk {

// The ways the byte pass can run. kPlain tests every position on its own;
// the others test 64 positions at once with the named instruction set.
enum class BytePassPath : uint8_t { kPlain, kSsse3, kAvx2 };

// Whether this processor (and its operating system) can run the path.
bool CanRunBytePassPath(BytePassPath path);
// The fastest path this processor can run, found once.
BytePassPath FastestBytePassPath();

// The bytes a match starts with that the filter looks at.
constexpr uint32_t kHeadBytes = 8;

// The first kHeadBytes bytes of a match, each compared under its mask (a
// mask byte of 0 accepts any byte).
struct MatchHead {
  std::array<uint8_t, kHeadBytes> value{};
  std::array<uint8_t, kHeadBytes> mask{};
  friend bool operator==(const MatchHead&, const MatchHead&) = default;
  friend auto operator<=>(const MatchHead&, const MatchHead&) = default;
};

class HeadFilter {
 public:
  // Positions judged by one call, and the bytes from the first position that
  // the call reads.
  static constexpr uint32_t kBlock = 64;
  static constexpr uint32_t kBlockReach = kBlock + kHeadBytes - 1;

  // A filter that passes no position, on the plain path.
  HeadFilter() = default;
  explicit HeadFilter(std::span<const MatchHead> heads);

  // Runs on `path` from now on; false (and no change) when this processor
  // cannot run it.
  bool Select(BytePassPath path);
  BytePassPath path() const { return path_; }
  bool vectorised() const { return block_ != nullptr; }

  // Bit j set when some head may match at p + j, for j < kBlock: never clear
  // where a head matches, seldom set where none does. Reads p[0, kBlockReach).
  // Only on a vectorised path.
  uint64_t Candidates(const uint8_t* p) const { return block_(tables_, p); }

  // A nibble's lookup table, the same 16 bytes twice (one per 128-bit lane):
  // bit g set when some head of group g accepts the nibble.
  using NibbleTable = std::array<uint8_t, 32>;
  // Tables 2k and 2k + 1: low and high nibbles of the byte at offset k.
  using Tables = std::array<NibbleTable, 2 * kHeadBytes>;
  using BlockFunction = uint64_t (*)(const Tables& tables, const uint8_t* p);

 private:
  Tables tables_{};
  BytePassPath path_ = BytePassPath::kPlain;
  BlockFunction block_ = nullptr;
};

}  // namespace tk
