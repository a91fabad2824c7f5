// Whether one file is a sample of the worm: a size window, six cheap tests on
// the stored file, then signature matching over its bytes after an attempt to
// unpack them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "infect/known_samples.h"
#include "platform/file_system.h"

namespace tk {

class SignatureMatcher;

// Only files of this many bytes are judged; the executable handling applies
// the same window to the images it cuts out.
inline constexpr uint64_t kMinCandidateSize = 0x4000;
inline constexpr uint64_t kMaxCandidateSize = 0x30000;

// What decided that a file is the worm, in the order the steps run.
enum class WormEvidence {
  kNone,  // not the worm, or it could not be judged
  kKnownSample,
  kNumberedSections,
  kPackerStubEntry,
  kIconHeuristic,
  kProtectorSection,
  kDisguisedArchive,
  kSignaturesB,  // matcherB over the candidate's bytes as read
  kSignaturesA,  // matcherA over the same bytes with their top bits flipped
};

// "known-sample", "numbered-sections", ... "signatures-a"; "-" for kNone.
const char* WormEvidenceName(WormEvidence evidence);

// The steps of one identification, for measuring where time goes.
enum class IdentifyPhase {
  kSizeWindow,  // opening the file, taking its length, reading it whole
  kKnownSample,
  kNumberedSections,
  kPackerStubEntry,
  kIconHeuristic,
  kProtectorSection,
  kDisguisedArchive,
  kUnpack,          // clearing the unpacked-candidate file, the unpackers
  kReadCandidate,   // reading the unpacked image back, or writing the plain copy
  kMatchB,
  kMatchA,
  kCount,
};

const char* IdentifyPhaseName(IdentifyPhase phase);

// Time spent in each phase and how often it ran, summed over calls.
struct IdentifyTimings {
  std::array<std::chrono::nanoseconds, static_cast<size_t>(IdentifyPhase::kCount)> spent{};
  std::array<uint64_t, static_cast<size_t>(IdentifyPhase::kCount)> runs{};
};

// What an identification needs besides the file and the matchers.
struct IdentifyContext {
  platform::FileSystem& files;
  const KnownSampleTable& knownSamples;
  // The candidate's bytes are read into this buffer, reused from call to call.
  std::vector<uint8_t>& buffer;
  // When set, each phase's time is added here.
  IdentifyTimings* timings = nullptr;
};

// Judges the file at `path` and says what decided. Unless a cheap test
// decides, the candidate is unpacked (or copied) to "<temp>!!tntmp.unp",
// which stays there until the next call removes it. Every failure (missing
// matcher, unreadable file, length outside the window, unreadable candidate,
// matcher errors) gives kNone.
WormEvidence IdentifyWorm(IdentifyContext& context, SignatureMatcher* matcherA, SignatureMatcher* matcherB,
                          std::string_view path);

// 1 when the file is the worm, else 0.
int IsWormFile(IdentifyContext& context, SignatureMatcher* matcherA, SignatureMatcher* matcherB,
               std::string_view path);

}  // namespace tk
