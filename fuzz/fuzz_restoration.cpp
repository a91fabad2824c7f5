// Host restoration as the scan does it: one executable on a scratch drive
// goes through the executable handling (examination, restoration beside the
// file, metadata, the swap, and the re-examination of each restored layer),
// over a file system that fails one chosen operation.
//
// Input: byte 0 picks images of the file that count as known worm samples
// (bit i: image i), so that the identification finds worm images without
// real worm bytes; byte 1 picks the mutating file operation that fails (0:
// none; n: the n-th); the rest is the file.
//
// What must hold whatever the file and the failure:
// - every path the engine touches lies inside the scratch folder;
// - the file is gone only when the scan said it deleted it; otherwise it
//   holds its original bytes or a whole restored host (the part behind an
//   image, cut before its trailer, layer after layer), never a part of one;
// - a failure reported leaves no restored host claimed; a success claimed
//   changed the file; no sibling is left beside it unless a removal failed.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "fuzz/scratch_files.h"
#include "infect/byte_source.h"
#include "infect/images.h"
#include "infect/trailer.h"
#include "infect/worm_identification.h"
#include "platform/posix/drive_table.h"
#include "platform/posix/iconv_text_codec.h"
#include "platform/posix/posix_file_system.h"
#include "scan/executable_handler.h"
#include "scan/scan_engine.h"
#include "signatures/load_signatures.h"

namespace {

namespace fs = std::filesystem;
using tk::platform::OpenMode;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "restoration invariant broken: %s\n", what);
  __builtin_trap();
}

// Counts the operations that change the disk and fails the chosen one: a
// write then writes half of its bytes, everything else does nothing and
// reports failure. Every path must lie inside the folder.
class FaultyFileSystem final : public tk::platform::FileSystem {
 public:
  FaultyFileSystem(tk::platform::FileSystem& real, std::string folder) : real_(real), folder_(std::move(folder)) {}

  void Arm(int failAt) {
    failAt_ = failAt;
    count_ = 0;
    failed_ = false;
  }
  bool Failed() const { return failed_; }

  // True when this operation is the one to fail.
  bool Strike() {
    if (++count_ != failAt_) return false;
    failed_ = true;
    return true;
  }

  std::string TempFolder() override { return real_.TempFolder(); }
  std::string StateFolder() override { return real_.StateFolder(); }
  tk::platform::DriveType DriveTypeOf(std::string_view root) override { return real_.DriveTypeOf(root); }
  std::unique_ptr<tk::platform::DirectoryEnumeration> Enumerate(std::string_view pattern) override {
    Inside(pattern);
    return real_.Enumerate(pattern);
  }
  std::unique_ptr<tk::platform::File> Open(std::string_view path, OpenMode mode) override;
  bool SetNormalAttributes(std::string_view path, const tk::platform::FileIdentity* judged = nullptr) override {
    return Inside(path) && !Strike() && real_.SetNormalAttributes(path, judged);
  }
  bool CopyMetadata(std::string_view from, std::string_view to, const tk::platform::FileIdentity* judged = nullptr) override {
    return Inside(from) && Inside(to) && !Strike() && real_.CopyMetadata(from, to, judged);
  }
  bool Remove(std::string_view path, const tk::platform::FileIdentity* judged = nullptr) override {
    return Inside(path) && !Strike() && real_.Remove(path, judged);
  }
  bool Copy(std::string_view from, std::string_view to, bool overwrite) override {
    return Inside(from) && Inside(to) && !Strike() && real_.Copy(from, to, overwrite);
  }
  bool Move(std::string_view from, std::string_view to) override {
    return Inside(from) && Inside(to) && !Strike() && real_.Move(from, to);
  }
  bool Replace(std::string_view from, std::string_view to, const tk::platform::FileIdentity* judged = nullptr) override {
    return Inside(from) && Inside(to) && !Strike() && real_.Replace(from, to, judged);
  }
  bool Exists(std::string_view path) override { return Inside(path) && real_.Exists(path); }
  std::string DisplayPath(std::string_view path) override { return real_.DisplayPath(path); }

 private:
  bool Inside(std::string_view path) const {
    if (path.substr(0, folder_.size()) != folder_ || path.find("/../") != std::string_view::npos) {
      Fail("a path outside the scratch folder");
    }
    return true;
  }

  tk::platform::FileSystem& real_;
  std::string folder_;
  int failAt_ = 0;
  int count_ = 0;
  bool failed_ = false;
};

class FaultyFile final : public tk::platform::File {
 public:
  FaultyFile(std::unique_ptr<tk::platform::File> real, FaultyFileSystem& owner)
      : real_(std::move(real)), owner_(owner) {}
  std::optional<uint64_t> Length() override { return real_->Length(); }
  size_t Read(std::span<uint8_t> out) override { return real_->Read(out); }
  size_t Write(std::span<const uint8_t> bytes) override {
    if (owner_.Strike()) return real_->Write(bytes.first(bytes.size() / 2));
    return real_->Write(bytes);
  }
  bool Seek(uint64_t offset) override { return real_->Seek(offset); }
  bool Truncate(uint64_t length) override { return !owner_.Strike() && real_->Truncate(length); }
  bool Flush() override { return !owner_.Strike() && real_->Flush(); }

 private:
  std::unique_ptr<tk::platform::File> real_;
  FaultyFileSystem& owner_;
};

std::unique_ptr<tk::platform::File> FaultyFileSystem::Open(std::string_view path, OpenMode mode) {
  Inside(path);
  if (mode != OpenMode::kRead && Strike()) return nullptr;
  auto file = real_.Open(path, mode);
  if (!file) return nullptr;
  return std::make_unique<FaultyFile>(std::move(file), *this);
}

// What the handling told its owner.
class RecordingOwner final : public tk::ScanOwner {
 public:
  tk::ScanContext& Context() override { return context; }
  void SetStatusText(const char*) override {}
  void AddDetectionRow(const char*) override {}
  void SetTopRowState(const char*) override {}
  void AddDetection(const tk::Detection& detection) override {
    ++detections;
    action = detection.action;
  }
  void SetTopRowOutcome(const tk::Outcome& outcome) override {
    ++outcomes;
    code = outcome.code;
    if (outcome.action != tk::RemovalAction::kNone) action = outcome.action;
  }
  void SetStartButtonText(const char*) override {}
  void EnableUpdateCommand(bool) override {}
  void ExitProgram() override {}

  tk::ScanContext context;
  int detections = 0;
  int outcomes = 0;
  tk::RemovalAction action = tk::RemovalAction::kNone;
  tk::ReportCode code = tk::ReportCode::kCleaned;
};

struct Loaded {
  tk::platform::posix::IconvTextCodec codec;
  tk::LoadedSignatures signatures;
  Loaded() {
    if (!tk::LoadSignatures(signatures, &codec)) __builtin_trap();
  }
};

using Bytes = std::vector<uint8_t>;

tk::ImageList ImagesOf(const Bytes& bytes) {
  tk::ImageList images;
  tk::ViewSource source(tk::ByteView(bytes.data(), bytes.size()));
  if (tk::FindImages(source, images) <= 0) images = {};
  return images;
}

// The bytes as the restoration cuts them: before the trailer's NUL byte.
Bytes WithoutTrailer(Bytes bytes) {
  const size_t tail = std::min(bytes.size(), tk::kTrailerTailBytes);
  const size_t base = bytes.size() - tail;
  if (auto at = tk::FindTrailerStart(tk::ByteView(bytes.data() + base, tail))) bytes.resize(base + *at);
  return bytes;
}

// Every whole host a restoration may leave, layer after layer: behind any
// image but the first, to the end of the last image, without the trailer.
// Nothing when there are too many to list.
std::optional<std::set<Bytes>> WholeHosts(const Bytes& original) {
  constexpr size_t kMaxHosts = 256;
  constexpr int kMaxLayers = 9;
  std::set<Bytes> hosts;
  std::vector<Bytes> layer{original};
  for (int depth = 0; depth < kMaxLayers && !layer.empty(); ++depth) {
    std::vector<Bytes> next;
    for (const Bytes& bytes : layer) {
      const tk::ImageList images = ImagesOf(bytes);
      if (images.count() < 2) continue;
      const int64_t end = images.offsets.back() + images.sizes.back();
      for (size_t i = 1; i < images.count(); ++i) {
        const int64_t start = images.offsets[i];
        if (start < 0 || end < start || static_cast<uint64_t>(end) > bytes.size()) continue;
        Bytes host = WithoutTrailer(Bytes(bytes.begin() + start, bytes.begin() + end));
        if (hosts.insert(host).second) next.push_back(std::move(host));
        if (hosts.size() > kMaxHosts) return std::nullopt;
      }
    }
    layer = std::move(next);
  }
  return hosts;
}

void ClearFolder(const std::string& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directories(folder, ignored);
}

std::optional<Bytes> ReadFile(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) Fail("the file cannot be read back");
  Bytes bytes;
  uint8_t chunk[65536];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  std::fclose(file);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static Loaded loaded;
  auto& scratch = tk::fuzz::Scratch();
  const std::string root = scratch.Path("");
  const std::string drive = root + "drive/";
  const std::string temp = root + "tmp/";
  const std::string state = root + "state/";
  static tk::platform::posix::PosixFileSystem real(tk::platform::posix::DriveTable{}, temp, state);
  static FaultyFileSystem files(real, root);
  for (const auto& folder : {drive, temp, state}) ClearFolder(folder);

  const uint8_t knownImages = data[0];
  const int failAt = data[1];
  const Bytes original(data + 2, data + size);
  const std::string path = drive + "prog.exe";
  scratch.Write("drive/prog.exe", original.data(), original.size());

  tk::ScanEngine engine(tk::platform::Services{&files});
  const tk::ImageList images = ImagesOf(original);
  for (size_t i = 0; i < images.count() && i < 8; ++i) {
    if ((knownImages & (1u << i)) == 0) continue;
    const int64_t offset = images.offsets[i];
    const int64_t length = images.sizes[i];
    if (offset < 0 || length <= 0 || static_cast<uint64_t>(offset + length) > original.size()) continue;
    engine.knownSamples.Add(static_cast<uint32_t>(length),
                            tk::Crc32(original.data() + offset, static_cast<size_t>(length)));
  }
  RecordingOwner owner;
  owner.context.UseSignatures(loaded.signatures);
  owner.context.scanRunning = true;
  engine.reporter.SetTarget(&owner);

  files.Arm(failAt);
  tk::HandleExecutable(engine, owner, path);
  files.Arm(0);

  // Nothing but the three folders at the top, nothing but the file (and,
  // after a failed removal, siblings) on the drive.
  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name != "drive" && name != "tmp" && name != "state") Fail("a file appeared outside the three folders");
  }
  for (const auto& entry : fs::directory_iterator(drive)) {
    const std::string name = entry.path().filename().string();
    if (name == "prog.exe") continue;
    if (!files.Failed() || name.rfind("prog.exe.tk~", 0) != 0) Fail("a file was left beside the program");
  }

  if (owner.detections > 1 || owner.outcomes > owner.detections) Fail("more than one detection or outcome");
  const bool failedAny = files.Failed();
  const auto now = ReadFile(path);
  if (!now) {
    if (owner.outcomes != 1 || owner.code != tk::ReportCode::kCleaned || owner.action != tk::RemovalAction::kDelete) {
      Fail("the file is gone but no deletion was reported");
    }
    return 0;
  }
  if (owner.outcomes == 1 && owner.code == tk::ReportCode::kCleaned && owner.action == tk::RemovalAction::kDelete) {
    Fail("a deletion was reported but the file is still there");
  }
  if (owner.detections == 0 && *now != original) Fail("a file nothing was found in has changed");
  if (owner.detections == 1 && owner.outcomes == 0 && !failedAny) Fail("a detection without an outcome");
  if (*now == original) {
    if (owner.outcomes == 1 && owner.code == tk::ReportCode::kCleaned) Fail("a restoration reported but the file is unchanged");
    return 0;
  }
  if (auto hosts = WholeHosts(original); hosts && hosts->count(*now) == 0) {
    Fail("the file holds neither its original bytes nor a whole restored host");
  }
  return 0;
}
