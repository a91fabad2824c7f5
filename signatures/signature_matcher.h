// The search structure of one signature set and the match operation.
//
// A matcher indexes the set's patterns by the byte a match can start with
// (its buckets) and holds the per-match state: which pattern identifiers were
// found and which rules were evaluated, with their values. The set must
// outlive every matcher built on it; a matcher serves one match at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "common/byte_view.h"
#include "common/report_code.h"
#include "signatures/head_filter.h"
#include "signatures/signature_set.h"

namespace tk {

namespace platform {
class TextCodec;
}

// Results of MatchSignatures besides the count of counted rules that hold.
constexpr int kMatchBadArguments = -1;  // no matcher, no buffer, or a length of 0
constexpr int kMatchNoSet = -2;         // the matcher has no set
constexpr int kMatchCancelled = -3;     // the progress callback returned 0

// A value is true when its magnitude reaches this; a rule holds when its
// value is greater than it.
constexpr double kTruthThreshold = 0.0001;

namespace detail {

// One step of rule evaluation kept on an explicit stack, so that deeply
// nested expressions and long chains of rule references cannot exhaust
// the thread's stack.
struct EvalFrame {
  ByteView expr;         // the expression the node lies in
  size_t pos = 0;        // where the next operand starts
  int32_t opcode = 0;    // operator, or kRuleFrame
  uint32_t count = 0;    // operands announced
  uint32_t done = 0;     // operands folded
  uint32_t rule = 0;     // rule frames: the rule's position
  double acc = 0;        // the running result
  double first = 0;      // comparisons: the first operand
  double second = 0;     // comparisons: the second operand
};

// How a bucket entry is compared; fixed when the matcher is built.
enum class EntryCompare : uint8_t { kBinary, kText, kTextFolded };

// One bucket entry: the record and what the byte pass needs of it, laid
// out so that the pass touches no other memory until a candidate's first
// bytes agree.
struct BucketEntry {
  const PatternRecord* record = nullptr;
  uint32_t index = 0;         // the found flag of the record's identifier
  uint32_t length = 0;        // pattern bytes
  uint32_t prefix = 0;        // first (up to) four bytes, little-endian, as compared
  uint32_t prefixMask = 0;    // which bits of those bytes decide
  uint32_t wide = 0;          // position of the record's UTF-16 form in wideUnits_
  uint32_t wideCount = 0;     // its units; 0 when it has none
  uint32_t widePrefix = 0;    // first (up to) two units, as compared
  uint32_t widePrefixMask = 0;
  EntryCompare compare = EntryCompare::kBinary;
};

}  // namespace detail

class SignatureMatcher {
 public:
  // A matcher without a set; every match of it gives kMatchNoSet.
  SignatureMatcher() = default;
  SignatureMatcher(const SignatureMatcher&) = delete;
  SignatureMatcher& operator=(const SignatureMatcher&) = delete;

  const SignatureSet* set() const { return set_; }

  // The records entered in the bucket of `byte`, in bucket order.
  std::vector<const PatternRecord*> BucketRecords(uint8_t byte) const;

  // Per-match state of the last match: `found` by pattern position,
  // `evaluated` and `value` by rule position (`value` only where evaluated).
  std::span<const uint32_t> found() const { return found_; }
  std::span<const uint32_t> evaluated() const { return evaluated_; }
  std::span<const double> value() const { return value_; }
  // The positions of the rules the last match counted, in rule order: the
  // counted rules that held and were not already evaluated through a
  // reference (MatchSignatures returns how many there are).
  std::span<const uint32_t> heldRules() const { return held_; }

 private:
  friend std::unique_ptr<SignatureMatcher> BuildSignatureMatcher(const SignatureSet* set,
                                                                 platform::TextCodec* codec);
  friend class MatchRunner;
  friend class ExpressionEvaluator;
  friend bool UseBytePassPath(SignatureMatcher& matcher, BytePassPath path);

  using Entry = detail::BucketEntry;
  using Compare = detail::EntryCompare;

  const SignatureSet* set_ = nullptr;
  // The buckets as one array: bucket b is entries_[bucketStart_[b], bucketStart_[b + 1]).
  std::vector<Entry> entries_;
  std::array<uint32_t, 257> bucketStart_{};
  // One bit for every pair of bytes (first | second << 8) at which some entry
  // of the first byte's bucket can match; positions whose pair is clear are
  // passed over without looking at the bucket.
  std::vector<uint64_t> pairFilter_;
  // The heads of every entry outside bucket 0, tested 64 positions at a time
  // where the processor allows; positions it passes over are not looked at.
  HeadFilter heads_;
  // The one byte value all entries start with, -1 when there are no
  // entries (outside bucket 0), -2 when they start with several.
  int onlyFirstByte_ = -1;
  std::vector<char16_t> wideUnits_;
  std::vector<uint32_t> found_;
  std::vector<uint32_t> evaluated_;
  std::vector<double> value_;
  std::vector<uint32_t> held_;
  std::vector<uint8_t> underWay_;  // rules whose evaluation has begun and not ended
  std::vector<detail::EvalFrame> stack_;
};

// Builds the buckets and the per-match arrays for `set`. `codec` converts
// text patterns to their UTF-16 forms; without one no pattern has a UTF-16
// form. Nothing when set is null or was parsed as stored.
std::unique_ptr<SignatureMatcher> BuildSignatureMatcher(const SignatureSet* set, platform::TextCodec* codec);

// Makes the matcher's byte passes run on `path` (every path gives the same
// results; the fastest the processor runs is chosen when the matcher is
// built). False, and no change, when this processor cannot run it.
bool UseBytePassPath(SignatureMatcher& matcher, BytePassPath path);

// Matches the buffer: the number of counted rules that hold, 0, or
// kMatchBadArguments, kMatchNoSet, kMatchCancelled. Only the matcher's
// per-match state changes. With a callback, it is called with code 1 and the
// position before every byte, 2 after the byte pass, 3 and the rule's address
// before every rule, 4 at the end; a 0 from it cancels the match.
int MatchSignatures(SignatureMatcher* matcher, const uint8_t* buffer, uint32_t length);
int MatchSignatures(SignatureMatcher* matcher, const uint8_t* buffer, uint32_t length,
                    ProgressCallback callback);
// The same with any callable `int(int32_t code, intptr_t value)`, called
// directly: a callback that answers the per-byte code from a flag or two is
// compiled into the byte pass.
template <typename Progress>
  requires std::is_invocable_r_v<int, Progress&, int32_t, intptr_t>
int MatchSignatures(SignatureMatcher* matcher, const uint8_t* buffer, uint32_t length, Progress&& progress);

// The value of the expression node at the start of `node`, which runs to the
// end of its rule's expression. When the node is well-formed its size is
// stored in *nodeSize (when given); when it is not, nothing is stored and its
// value is 0. Uses the matcher's found flags and rule values of the current
// match; a reference to a rule whose evaluation is under way is worth 0.
double EvaluateExpression(SignatureMatcher& matcher, ByteView node, size_t* nodeSize);

// The position of a record with this identifier (binary search over the
// sorted records), or -1 when there is none.
int PatternIndexOf(const SignatureSet* set, uint32_t id);
int RuleIndexOf(const SignatureSet* set, uint32_t id);

}  // namespace tk

#include "signatures/match_runner.h"

namespace tk {

template <typename Progress>
  requires std::is_invocable_r_v<int, Progress&, int32_t, intptr_t>
int MatchSignatures(SignatureMatcher* matcher, const uint8_t* buffer, uint32_t length, Progress&& progress) {
  if (matcher == nullptr || buffer == nullptr || length == 0) return kMatchBadArguments;
  if (matcher->set() == nullptr) return kMatchNoSet;
  return MatchRunner::Run(*matcher, buffer, length, progress);
}

}  // namespace tk
