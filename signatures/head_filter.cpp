// The head filter: 64 positions tested at once by nibble lookups.
//
// Every way an entry can begin a match (its byte form or its UTF-16 form, in
// each bucket it sits in) is a head of four masked bytes. A masked compare of
// one byte splits exactly into a compare of its low nibble and one of its high
// nibble, so a head is judged exactly by four pairs of nibble tests. The heads
// are shared out among eight groups, one bit of a byte each; for every offset
// 0-3 a group keeps the low nibbles and the high nibbles its heads accept
// there, as its bit in two 16-entry tables. One byte shuffle (PSHUFB) looks a
// whole vector of nibbles up in a table, so a vector of positions costs four
// loads, eight shuffles and a few ANDs; a position survives when some group's
// bit stays set across all four offsets. (This is the nibble-table scheme of
// Hyperscan's Teddy literal matcher.)
//
// Merging heads into a group can only let more positions through, never
// fewer: the filter never drops a position where a head matches, and the
// pass behind it judges every survivor exactly as before. The grouping is a
// greedy choice that keeps each group's accepted fraction of random bytes
// small: heads that accept much (a call opcode followed by wildcards) get
// groups of their own, specific ones share.
#include "signatures/head_filter.h"

#include <algorithm>
#include <bit>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TK_HEAD_FILTER_X86 1
#endif

namespace tk {

namespace {

constexpr int kGroups = 8;
constexpr int kOffsets = static_cast<int>(kHeadBytes);

// The nibbles (as bits 0-15) that agree with `value` under `mask`.
uint16_t AcceptedNibbles(uint8_t value, uint8_t mask) {
  uint16_t set = 0;
  for (uint32_t n = 0; n < 16; ++n) {
    if ((n & mask) == (value & mask)) set = static_cast<uint16_t>(set | (1u << n));
  }
  return set;
}

// The accepted nibbles of a group (or one head): low, high for each offset.
struct NibbleSets {
  std::array<uint16_t, 2 * kOffsets> sets{};

  static NibbleSets Of(const MatchHead& head) {
    NibbleSets s;
    for (int k = 0; k < kOffsets; ++k) {
      s.sets[2 * k] = AcceptedNibbles(head.value[k] & 0x0F, head.mask[k] & 0x0F);
      s.sets[2 * k + 1] = AcceptedNibbles(head.value[k] >> 4, head.mask[k] >> 4);
    }
    return s;
  }
  NibbleSets With(const NibbleSets& other) const {
    NibbleSets s;
    for (size_t i = 0; i < sets.size(); ++i) s.sets[i] = static_cast<uint16_t>(sets[i] | other.sets[i]);
    return s;
  }
  // The fraction of uniformly random positions that pass.
  double PassRate() const {
    double rate = 1;
    for (uint16_t set : sets) rate *= std::popcount(set) / 16.0;
    return rate;
  }
};

HeadFilter::Tables BuildTables(std::span<const MatchHead> input) {
  std::vector<MatchHead> heads(input.begin(), input.end());
  std::sort(heads.begin(), heads.end());
  heads.erase(std::unique(heads.begin(), heads.end()), heads.end());
  std::vector<NibbleSets> own;
  own.reserve(heads.size());
  for (const MatchHead& head : heads) own.push_back(NibbleSets::Of(head));
  // The heads that pass most first, so that they claim the empty groups.
  std::vector<size_t> order(heads.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return own[a].PassRate() > own[b].PassRate(); });

  std::array<NibbleSets, kGroups> groups{};
  std::array<bool, kGroups> used{};
  for (size_t h : order) {
    int best = 0;
    double bestGrowth = 0;
    for (int g = 0; g < kGroups; ++g) {
      const double before = used[g] ? groups[g].PassRate() : 0;
      const double growth = groups[g].With(own[h]).PassRate() - before;
      if (g == 0 || growth < bestGrowth) {
        best = g;
        bestGrowth = growth;
      }
    }
    groups[best] = groups[best].With(own[h]);
    used[best] = true;
  }

  HeadFilter::Tables tables{};
  for (int g = 0; g < kGroups; ++g) {
    if (!used[g]) continue;
    for (size_t t = 0; t < tables.size(); ++t) {
      for (uint32_t n = 0; n < 16; ++n) {
        if (((groups[g].sets[t] >> n) & 1) == 0) continue;
        tables[t][n] = static_cast<uint8_t>(tables[t][n] | (1u << g));
        tables[t][n + 16] = tables[t][n];
      }
    }
  }
  return tables;
}

#if TK_HEAD_FILTER_X86

// The vector kernels. Each offset's two tables are loaded once and applied to
// every vector of the block. The empty asm statement after each offset keeps
// the compiler from regrouping the chain of ANDs into a tree, which would keep
// every lookup alive at once and spill vectors to the stack (32-byte stack
// slots are not reliably aligned on every target the program is built for).
#define TK_KEEP_IN_REGISTER(v) __asm__("" : "+x"(v))

__attribute__((target("ssse3"))) uint64_t CandidatesSsse3(const HeadFilter::Tables& tables, const uint8_t* p) {
  constexpr uint32_t kParts = HeadFilter::kBlock / 16;
  const __m128i nibble = _mm_set1_epi8(0x0F);
  __m128i groups[kParts];
  for (__m128i& g : groups) g = _mm_set1_epi8(-1);
#pragma GCC unroll 8
  for (int k = 0; k < kOffsets; ++k) {
    const __m128i lowTable = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables[2 * k].data()));
    const __m128i highTable = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables[2 * k + 1].data()));
    for (uint32_t part = 0; part < kParts; ++part) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part + k));
      const __m128i low = _mm_shuffle_epi8(lowTable, _mm_and_si128(bytes, nibble));
      const __m128i high = _mm_shuffle_epi8(highTable, _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble));
      groups[part] = _mm_and_si128(groups[part], _mm_and_si128(low, high));
      TK_KEEP_IN_REGISTER(groups[part]);
    }
  }
  uint64_t candidates = 0;
  for (uint32_t part = 0; part < kParts; ++part) {
    const auto none = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(groups[part], _mm_setzero_si128())));
    candidates |= static_cast<uint64_t>(~none & 0xFFFFu) << (16 * part);
  }
  return candidates;
}

__attribute__((target("avx2"))) uint64_t CandidatesAvx2(const HeadFilter::Tables& tables, const uint8_t* p) {
  constexpr uint32_t kParts = HeadFilter::kBlock / 32;
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  __m256i groups[kParts];
  for (__m256i& g : groups) g = _mm256_set1_epi8(-1);
  for (int k = 0; k < kOffsets; ++k) {
    const __m256i lowTable = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tables[2 * k].data()));
    const __m256i highTable = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tables[2 * k + 1].data()));
    for (uint32_t part = 0; part < kParts; ++part) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * part + k));
      const __m256i low = _mm256_shuffle_epi8(lowTable, _mm256_and_si256(bytes, nibble));
      const __m256i high = _mm256_shuffle_epi8(highTable, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble));
      groups[part] = _mm256_and_si256(groups[part], _mm256_and_si256(low, high));
      TK_KEEP_IN_REGISTER(groups[part]);
    }
  }
  uint64_t candidates = 0;
  for (uint32_t part = 0; part < kParts; ++part) {
    const auto none = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(groups[part], _mm256_setzero_si256())));
    candidates |= static_cast<uint64_t>(~none) << (32 * part);
  }
  return candidates;
}

#undef TK_KEEP_IN_REGISTER

BytePassPath DetectFastestPath() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return BytePassPath::kAvx2;
  if (__builtin_cpu_supports("ssse3")) return BytePassPath::kSsse3;
  return BytePassPath::kPlain;
}

#else

BytePassPath DetectFastestPath() { return BytePassPath::kPlain; }

#endif

HeadFilter::BlockFunction BlockFunctionOf(BytePassPath path) {
#if TK_HEAD_FILTER_X86
  switch (path) {
    case BytePassPath::kSsse3: return CandidatesSsse3;
    case BytePassPath::kAvx2: return CandidatesAvx2;
    case BytePassPath::kPlain: break;
  }
#else
  (void)path;
#endif
  return nullptr;
}

}  // namespace

BytePassPath FastestBytePassPath() {
  static const BytePassPath fastest = DetectFastestPath();
  return fastest;
}

bool CanRunBytePassPath(BytePassPath path) {
  // The paths are ordered: a processor that runs one runs those before it.
  return static_cast<int>(path) <= static_cast<int>(FastestBytePassPath());
}

HeadFilter::HeadFilter(std::span<const MatchHead> heads) : tables_(BuildTables(heads)) {
  Select(FastestBytePassPath());
}

bool HeadFilter::Select(BytePassPath path) {
  if (!CanRunBytePassPath(path)) return false;
  path_ = path;
  block_ = BlockFunctionOf(path);
  return true;
}

}  // namespace tk
