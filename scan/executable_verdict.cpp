// The verdict on one executable, and the course a scan would take with it.
#include "scan/executable_verdict.h"

#include <algorithm>
#include <array>

#include "common/temp_names.h"
#include "infect/byte_source.h"
#include "infect/images.h"
#include "infect/trailer.h"
#include "scan/detection_record.h"

namespace tk {
namespace {

// Serves the small reads that splitting a file into images makes (a few
// bytes and headers at each image's start) from one 4 KiB block read at a
// time: a program of one image then costs one read instead of several, which
// is most of what a clean program costs beside its identification.
class BlockCachedSource final : public ByteSource {
 public:
  explicit BlockCachedSource(ByteSource& inner) : inner_(inner) {}
  uint64_t size() const override { return inner_.size(); }
  bool ReadAt(uint64_t offset, std::span<uint8_t> out) override {
    const uint64_t total = inner_.size();
    if (offset > total || out.size() > total - offset) return false;
    const uint64_t start = offset - offset % kBlock;
    if (offset + out.size() > start + kBlock) return inner_.ReadAt(offset, out);  // across blocks: as asked
    if (!cached_ || *cached_ != start) {
      const size_t length = static_cast<size_t>(std::min<uint64_t>(kBlock, total - start));
      cached_.reset();
      if (!inner_.ReadAt(start, std::span<uint8_t>(block_.data(), length))) return false;
      cached_ = start;
    }
    std::copy_n(block_.begin() + static_cast<ptrdiff_t>(offset - start), out.size(), out.begin());
    return true;
  }

 private:
  static constexpr uint64_t kBlock = 4096;
  ByteSource& inner_;
  std::array<uint8_t, kBlock> block_{};
  std::optional<uint64_t> cached_;  // the offset of the block held
};

bool InCandidateWindow(int64_t size) {
  return size >= static_cast<int64_t>(kMinCandidateSize) && size <= static_cast<int64_t>(kMaxCandidateSize);
}

// The identification leaves its unpacked candidate in the work folder; a
// worm's copy is never left there, whatever becomes of the file.
WormEvidence Identify(IdentifyContext& identify, SignatureMatcher* matcherA, SignatureMatcher* matcherB,
                      std::string_view path) {
  const WormEvidence evidence = IdentifyWorm(identify, matcherA, matcherB, path);
  if (evidence != WormEvidence::kNone) identify.files.Remove(UnpackedFileName(identify.files.TempFolder()));
  return evidence;
}

}  // namespace

ExecutableVerdict ExamineExecutable(IdentifyContext& identify, SignatureMatcher* matcherA,
                                    SignatureMatcher* matcherB, std::string_view path,
                                    const std::string& workFile) {
  platform::FileSystem& files = identify.files;
  ExecutableVerdict verdict;
  ImageList images;
  int count = 0;
  {
    // Closed again before anything is changed: an open file cannot be
    // deleted or replaced everywhere.
    auto source = FileSource::Open(files, path);
    if (!source) {
      verdict.kind = ExecutableVerdict::Kind::kUnreadable;
      return verdict;
    }
    BlockCachedSource cached(*source);
    count = FindImages(cached, images);
    verdict.identity = source->Identity();
  }
  if (count <= 0) return verdict;
  if (count == 1) {
    const WormEvidence evidence = Identify(identify, matcherA, matcherB, path);
    if (evidence != WormEvidence::kNone) {
      verdict.kind = ExecutableVerdict::Kind::kWorm;
      verdict.reason = WormEvidenceName(evidence);
    }
    return verdict;
  }
  std::optional<size_t> wormImage;
  for (size_t i = 0; i + 1 < images.count() && !wormImage; ++i) {
    if (!InCandidateWindow(images.sizes[i])) continue;
    if (ExtractImage(files, path, images.offsets[i], images.sizes[i], workFile) != 1) continue;
    const WormEvidence evidence = Identify(identify, matcherA, matcherB, workFile);
    files.Remove(workFile);
    if (evidence != WormEvidence::kNone) {
      wormImage = i;
      verdict.reason = WormEvidenceName(evidence);
    }
  }
  // Found by its trailer alone, the worm is taken to be the first image only.
  if (!wormImage && HasTrailerMarker(files, path) == 1) {
    wormImage = 0;
    verdict.reason = reasons::kInfectionTrailer;
  }
  if (!wormImage) return verdict;
  verdict.kind = ExecutableVerdict::Kind::kInfected;
  verdict.hostOffset = images.offsets[*wormImage + 1];
  // The last image owns the rest of the file, so its end is the file's end.
  verdict.hostEnd = images.offsets.back() + images.sizes.back();
  return verdict;
}

ExecutableCourse FollowExecutable(IdentifyContext& identify, SignatureMatcher* matcherA, SignatureMatcher* matcherB,
                                  std::string_view path, const std::string& workFile, const std::string& hostFile) {
  platform::FileSystem& files = identify.files;
  ExecutableCourse course;
  ExecutableVerdict verdict = ExamineExecutable(identify, matcherA, matcherB, path, workFile);
  switch (verdict.kind) {
    case ExecutableVerdict::Kind::kClean:
      return course;
    case ExecutableVerdict::Kind::kUnreadable:
      course.action = ExecutableCourse::Action::kUnreadable;
      return course;
    case ExecutableVerdict::Kind::kWorm:
      course.action = ExecutableCourse::Action::kDelete;
      course.reason = verdict.reason;
      return course;
    case ExecutableVerdict::Kind::kInfected:
      break;
  }
  course.reason = verdict.reason;
  const std::string copies[2] = {hostFile, hostFile + ".2"};
  std::string current(path);
  int64_t offset = 0;  // of the current file within the original
  int64_t length = 0;
  for (int pass = 0; pass < kMaxRestorePasses && verdict.kind == ExecutableVerdict::Kind::kInfected; ++pass) {
    const std::string& host = copies[pass % 2];
    if (ExtractImage(files, current, verdict.hostOffset, verdict.hostEnd - verdict.hostOffset, host) != 1 ||
        !CutTrailer(files, host)) {
      // The copy could not be made: what the scan would find beyond this
      // layer is unknown, and the restoration stands as it was judged.
      break;
    }
    offset += verdict.hostOffset;
    auto source = FileSource::Open(files, host);
    length = source ? static_cast<int64_t>(source->size()) : 0;
    source.reset();
    ++course.layers;
    current = host;
    verdict = ExamineExecutable(identify, matcherA, matcherB, current, workFile);
  }
  files.Remove(copies[0]);
  files.Remove(copies[1]);
  course.hostOffset = offset;
  course.hostLength = length;
  if (course.layers == 0) {  // not even the first host could be copied: as judged
    course.layers = 1;
    course.hostOffset = verdict.hostOffset;
    course.hostLength = verdict.hostEnd - verdict.hostOffset;
  }
  switch (verdict.kind) {
    case ExecutableVerdict::Kind::kWorm:
      course.action = ExecutableCourse::Action::kDelete;
      course.hostReason = verdict.reason;
      break;
    case ExecutableVerdict::Kind::kInfected:
      course.action = course.layers == kMaxRestorePasses ? ExecutableCourse::Action::kTooManyLayers
                                                         : ExecutableCourse::Action::kRestore;
      break;
    case ExecutableVerdict::Kind::kClean:
    case ExecutableVerdict::Kind::kUnreadable:
      course.action = ExecutableCourse::Action::kRestore;
      break;
  }
  return course;
}

}  // namespace tk
