// The byte pass and the rule pass of one match, as a template over the
// progress callback, so that a callback whose per-byte answer is a couple of
// flag reads is compiled into the pass instead of being called through a
// pointer at every byte. Included at the end of signature_matcher.h, which
// callers include; they use MatchSignatures.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

#include "common/report_code.h"

namespace tk {

class MatchRunner {
 public:
  // The callback type of the pass without progress reports.
  struct NoProgress {
    int operator()(int32_t, intptr_t) const { return 1; }
  };

  template <typename Progress>
  static int Run(SignatureMatcher& m, const uint8_t* buffer, uint32_t length, Progress& progress);

 private:
  // Clears the per-match state.
  static void Reset(SignatureMatcher& m);
  // Without progress reports: the whole byte pass, using the fastest search
  // the set allows.
  static void BytePass(SignatureMatcher& m, const uint8_t* buffer, uint32_t length);
  // Whether any entry can start at p: one bit test on the pair p[0], p[1]
  // (p[1] must exist). Frequent first bytes (0xFF, 0x8B in code) mostly
  // stop here.
  static bool PairCanStart(const uint64_t* pairs, const uint8_t* p) {
    const uint32_t pair = p[0] | (static_cast<uint32_t>(p[1]) << 8);
    return ((pairs[pair >> 6] >> (pair & 63)) & 1) != 0;
  }
  // Compares the entries of the bucket of buffer[i] at i (i + 1 < length).
  static void ExamineBucket(SignatureMatcher& m, const uint8_t* buffer, uint32_t length, uint32_t i);
  // Whether rule r is to be counted and holds; evaluates it (and what it
  // refers to) unless an earlier rule's reference already did.
  static bool CountedRuleHolds(SignatureMatcher& m, uint32_t r);
};

template <typename Progress>
int MatchRunner::Run(SignatureMatcher& m, const uint8_t* buffer, uint32_t length, Progress& progress) {
  auto goOn = [&progress](ReportCode code, intptr_t value) {
    return progress(static_cast<int32_t>(code), value) != 0;
  };
  Reset(m);
  if constexpr (std::is_same_v<Progress, NoProgress>) {
    BytePass(m, buffer, length);
  } else {
    // A pattern has at least one byte and one more must follow it, so the
    // last byte starts nothing; it is still reported.
    const uint64_t* pairs = m.pairFilter_.data();
    const uint32_t starts = length - 1;
    uint32_t i = 0;
    if (m.heads_.vectorised()) {
      // The filter judges a block before its positions are reported; the
      // reports and the examinations still alternate position by position.
      for (; length - i >= HeadFilter::kBlockReach; i += HeadFilter::kBlock) {
        uint32_t at = i;
        for (uint64_t candidates = m.heads_.Candidates(buffer + i); candidates != 0; candidates &= candidates - 1) {
          const uint32_t next = i + static_cast<uint32_t>(std::countr_zero(candidates));
#pragma GCC unroll 8
          for (; at <= next; ++at) {
            if (!goOn(ReportCode::kByteProgress, static_cast<intptr_t>(at))) return kMatchCancelled;
          }
          if (PairCanStart(pairs, buffer + next)) ExamineBucket(m, buffer, length, next);
        }
#pragma GCC unroll 8
        for (; at < i + HeadFilter::kBlock; ++at) {
          if (!goOn(ReportCode::kByteProgress, static_cast<intptr_t>(at))) return kMatchCancelled;
        }
      }
    }
    for (; i < starts; ++i) {
      if (!goOn(ReportCode::kByteProgress, static_cast<intptr_t>(i))) return kMatchCancelled;
      if (PairCanStart(pairs, buffer + i)) ExamineBucket(m, buffer, length, i);
    }
    if (!goOn(ReportCode::kByteProgress, static_cast<intptr_t>(starts))) return kMatchCancelled;
  }
  if (!goOn(ReportCode::kBytesDone, 0)) return kMatchCancelled;
  int count = 0;
  const auto rules = m.set_->rules();
  for (uint32_t r = 0; r < rules.size(); ++r) {
    if (!goOn(ReportCode::kRuleProgress, reinterpret_cast<intptr_t>(&rules[r]))) return kMatchCancelled;
    if (CountedRuleHolds(m, r)) {
      ++count;
      m.held_.push_back(r);
    }
  }
  if (!goOn(ReportCode::kMatchDone, 0)) return kMatchCancelled;
  return count;
}

}  // namespace tk
