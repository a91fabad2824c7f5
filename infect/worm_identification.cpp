// The identification pipeline.
//
// The file, at most 192 KiB, is read whole once; the cheap tests read its
// headers and small blocks from memory and run first. Only a file that passes
// the size window and none of them takes the expensive path: unpacking (the
// unpackers first look at the bytes already read, and only one that may own
// the file reads it again), the plain copy or the unpacked image, and up to
// two full signature matches. matcherB sees the bytes as they are; matcherA sees
// them only with their top bit flipped, and only when matcherB found nothing.
#include "infect/worm_identification.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/temp_names.h"
#include "infect/byte_source.h"
#include "infect/icon_heuristic.h"
#include "infect/layout_tests.h"
#include "signatures/signature_matcher.h"
#include "unpack/unpacker.h"
#include "unpack/unpacker_table.h"

namespace tk {
namespace {

// Adds the time from construction to destruction to one phase, when timing.
class PhaseTimer {
 public:
  PhaseTimer(IdentifyTimings* timings, IdentifyPhase phase) : timings_(timings), phase_(phase) {
    if (timings_ != nullptr) start_ = std::chrono::steady_clock::now();
  }
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;
  ~PhaseTimer() {
    if (timings_ == nullptr) return;
    const auto index = static_cast<size_t>(phase_);
    timings_->spent[index] += std::chrono::steady_clock::now() - start_;
    ++timings_->runs[index];
  }

 private:
  IdentifyTimings* timings_;
  IdentifyPhase phase_;
  std::chrono::steady_clock::time_point start_{};
};

// Reads the file whole into `bytes` when its length lies in the size window;
// false otherwise, or when it cannot be read.
bool ReadCandidate(platform::FileSystem& files, std::string_view path, std::vector<uint8_t>& bytes) {
  auto file = files.Open(path, platform::OpenMode::kRead);
  if (!file) return false;
  const std::optional<uint64_t> length = file->Length();
  if (!length || *length < kMinCandidateSize || *length > kMaxCandidateSize) return false;
  bytes.resize(static_cast<size_t>(*length));
  return file->Read(bytes) == bytes.size();
}

template <typename Test>
bool Timed(IdentifyTimings* timings, IdentifyPhase phase, Test&& test) {
  PhaseTimer timer(timings, phase);
  return test() == 1;
}

// The six tests on the stored file, in their fixed order.
WormEvidence RunCheapTests(IdentifyContext& context, ByteSource& source) {
  IdentifyTimings* t = context.timings;
  if (Timed(t, IdentifyPhase::kKnownSample, [&] { return MatchKnownSample(source, context.knownSamples); })) {
    return WormEvidence::kKnownSample;
  }
  if (Timed(t, IdentifyPhase::kNumberedSections, [&] { return HasNumberedSections(source); })) {
    return WormEvidence::kNumberedSections;
  }
  if (Timed(t, IdentifyPhase::kPackerStubEntry, [&] { return HasPackerStubEntry(source); })) {
    return WormEvidence::kPackerStubEntry;
  }
  if (Timed(t, IdentifyPhase::kIconHeuristic, [&] { return MatchIconHeuristic(source); })) {
    return WormEvidence::kIconHeuristic;
  }
  if (Timed(t, IdentifyPhase::kProtectorSection, [&] { return HasProtectorSection(source); })) {
    return WormEvidence::kProtectorSection;
  }
  if (Timed(t, IdentifyPhase::kDisguisedArchive, [&] { return HasDisguisedArchive(source); })) {
    return WormEvidence::kDisguisedArchive;
  }
  return WormEvidence::kNone;
}

}  // namespace

const char* WormEvidenceName(WormEvidence evidence) {
  switch (evidence) {
    case WormEvidence::kNone: return "-";
    case WormEvidence::kKnownSample: return "known-sample";
    case WormEvidence::kNumberedSections: return "numbered-sections";
    case WormEvidence::kPackerStubEntry: return "packer-stub-entry";
    case WormEvidence::kIconHeuristic: return "icon-heuristic";
    case WormEvidence::kProtectorSection: return "protector-section";
    case WormEvidence::kDisguisedArchive: return "disguised-archive";
    case WormEvidence::kSignaturesB: return "signatures-b";
    case WormEvidence::kSignaturesA: return "signatures-a";
  }
  return "-";
}

const char* IdentifyPhaseName(IdentifyPhase phase) {
  switch (phase) {
    case IdentifyPhase::kSizeWindow: return "size window";
    case IdentifyPhase::kKnownSample: return "known sample";
    case IdentifyPhase::kNumberedSections: return "numbered sections";
    case IdentifyPhase::kPackerStubEntry: return "packer stub entry";
    case IdentifyPhase::kIconHeuristic: return "icon heuristic";
    case IdentifyPhase::kProtectorSection: return "protector section";
    case IdentifyPhase::kDisguisedArchive: return "disguised archive";
    case IdentifyPhase::kUnpack: return "unpack";
    case IdentifyPhase::kReadCandidate: return "read and copy candidate";
    case IdentifyPhase::kMatchB: return "match B";
    case IdentifyPhase::kMatchA: return "match A";
    case IdentifyPhase::kCount: break;
  }
  return "?";
}

WormEvidence IdentifyWorm(IdentifyContext& context, SignatureMatcher* matcherA, SignatureMatcher* matcherB,
                          std::string_view path) {
  if (path.empty() || matcherA == nullptr || matcherB == nullptr) return WormEvidence::kNone;
  platform::FileSystem& files = context.files;
  IdentifyTimings* t = context.timings;

  // The file is read once: the cheap tests, the unpackers' first look and
  // the plain copy all use these bytes.
  std::vector<uint8_t>& bytes = context.buffer;
  {
    PhaseTimer timer(t, IdentifyPhase::kSizeWindow);
    if (!ReadCandidate(files, path, bytes)) return WormEvidence::kNone;
  }
  {
    ViewSource source{ByteView(bytes)};
    const WormEvidence evidence = RunCheapTests(context, source);
    if (evidence != WormEvidence::kNone) return evidence;
  }

  const std::string input(path);
  const std::string unpacked = UnpackedFileName(files.TempFolder());
  bool unpackedImage = false;
  {
    PhaseTimer timer(t, IdentifyPhase::kUnpack);
    files.SetNormalAttributes(unpacked);
    // No file of an earlier call may stand in for an unpacker's output.
    // When every unpacker rules the file out, the plain copy is written over
    // the earlier file instead: the end state is the same.
    if (AnyUnpackerMayOwn(ByteView(bytes))) {
      files.Remove(unpacked);
      unpackedImage = RunUnpackers(files, input.c_str(), unpacked.c_str(), ByteView(bytes)) == 1;
    }
  }
  {
    PhaseTimer timer(t, IdentifyPhase::kReadCandidate);
    if (unpackedImage) {
      if (!platform::ReadWholeFileInto(files, unpacked, bytes, kMaxUnpackedFileSize)) return WormEvidence::kNone;
    } else if (!platform::OverwriteWholeFile(files, unpacked, bytes)) {
      // A copy that cannot be written fails the call, as reading it back would.
      return WormEvidence::kNone;
    }
  }
  const auto length = static_cast<uint32_t>(bytes.size());
  {
    PhaseTimer timer(t, IdentifyPhase::kMatchB);
    if (MatchSignatures(matcherB, bytes.data(), length) > 0) return WormEvidence::kSignaturesB;
  }
  PhaseTimer timer(t, IdentifyPhase::kMatchA);
  for (uint8_t& b : bytes) b ^= 0x80;
  return MatchSignatures(matcherA, bytes.data(), length) > 0 ? WormEvidence::kSignaturesA : WormEvidence::kNone;
}

int IsWormFile(IdentifyContext& context, SignatureMatcher* matcherA, SignatureMatcher* matcherB,
               std::string_view path) {
  return IdentifyWorm(context, matcherA, matcherB, path) != WormEvidence::kNone ? 1 : 0;
}

}  // namespace tk
