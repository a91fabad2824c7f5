// The walk-and-dispatch stage over a generated tree, against a plain
// traversal of the same tree with the same directory calls (the anchor).
//
// Run: build/release/bench/walk_bench [--benchmark_repetitions=5]
// The tree holds mostly ordinary files and a few pages and marker files.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <vector>
#include <algorithm>
#include <string>

#include "platform/posix/posix_file_system.h"
#include "safety/guarded_services.h"
#include "scan/drive_walk.h"
#include "scan/scan_engine.h"
#include "tests/support/quiet_owner.h"

namespace {

constexpr int kFolders = 300;
constexpr int kFilesPerFolder = 100;  // 30,000 files

const std::filesystem::path& Tree() {
  static const std::filesystem::path root = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tk-walk-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    std::filesystem::path base(pattern);
    for (int d = 0; d < kFolders; ++d) {
      auto folder = base / ("dir" + std::to_string(d / 30)) / ("sub" + std::to_string(d));
      std::filesystem::create_directories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        const char* ext = (f == 0 && d % 10 == 0) ? ".htm" : (f == 1 && d % 50 == 0) ? ".ini" : ".dat";
        std::ofstream(folder / ("file" + std::to_string(f) + ext)) << "plain content";
      }
    }
    return base;
  }();
  return root;
}

tk::platform::posix::PosixFileSystem MakeFileSystem() {
  tk::platform::posix::DriveTable drives;
  drives.Map('C', Tree().string());
  return tk::platform::posix::PosixFileSystem(std::move(drives), std::filesystem::temp_directory_path().string());
}

// The anchor: a depth-first traversal through the same enumeration calls,
// touching nothing but the names.
size_t PlainWalk(tk::platform::FileSystem& fs, const std::string& directory) {
  auto listing = fs.Enumerate(directory + "*.*");
  if (!listing) return 0;
  size_t files = 0;
  tk::platform::DirEntry entry;
  while (listing->Next(entry)) {
    if (entry.isDotEntry || entry.isDirectoryLink) continue;
    if (entry.isDirectory) {
      files += PlainWalk(fs, directory + entry.name + "\\");
    } else {
      ++files;
    }
  }
  return files;
}

void BM_PlainTraversal(benchmark::State& state) {
  auto fs = MakeFileSystem();
  size_t files = 0;
  for (auto _ : state) {
    files = PlainWalk(fs, "C:\\");
    benchmark::DoNotOptimize(files);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * files));
}

void BM_ScanDrives(benchmark::State& state) {
  auto fs = MakeFileSystem();
  tk::ScanEngine engine(tk::platform::Services{&fs});
  tk::test::QuietOwner owner;
  static char standInA, standInB;  // the dispatch only needs matchers present
  owner.context.matcherA = reinterpret_cast<tk::SignatureMatcher*>(&standInA);
  owner.context.matcherB = reinterpret_cast<tk::SignatureMatcher*>(&standInB);
  engine.reporter.SetTarget(&owner);
  for (auto _ : state) {
    uint64_t before = engine.reporter.examinedCount();
    tk::ScanDrives(engine, owner);
    benchmark::DoNotOptimize(engine.reporter.examinedCount() - before);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFolders * kFilesPerFolder));
}

// The same walk through the safety net as the console runs it (quarantine
// mode, its folder hidden from the walk): the tree holds nothing to change,
// so this is the net's cost on every call that changes nothing.
void BM_ScanDrivesGuarded(benchmark::State& state) {
  auto fs = MakeFileSystem();
  const auto folder = std::filesystem::temp_directory_path() / "tk-walk-quarantine";
  std::string error;
  auto store = tk::safety::QuarantineStore::Open(folder, &error);
  if (!store) std::abort();
  tk::safety::SafetyNet net(tk::safety::NetMode::kQuarantine, &*store, fs);
  net.SetHiddenFolder(folder.string());
  tk::safety::GuardedServices guarded(tk::platform::Services{&fs}, net);
  tk::ScanEngine engine(guarded.services());
  tk::test::QuietOwner owner;
  static char standInA, standInB;
  owner.context.matcherA = reinterpret_cast<tk::SignatureMatcher*>(&standInA);
  owner.context.matcherB = reinterpret_cast<tk::SignatureMatcher*>(&standInB);
  engine.reporter.SetTarget(&owner);
  for (auto _ : state) {
    uint64_t before = engine.reporter.examinedCount();
    tk::ScanDrives(engine, owner);
    benchmark::DoNotOptimize(engine.reporter.examinedCount() - before);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFolders * kFilesPerFolder));
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// What one change costs on top: a 64 KiB file kept (read, hashed, deflated,
// scrambled, written and pushed to the disk with its manifest record).
void BM_KeepOneCopy(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / "tk-keep-quarantine";
  std::string error;
  auto store = tk::safety::QuarantineStore::Open(folder, &error);
  if (!store) std::abort();
  std::vector<uint8_t> bytes(64 * 1024);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  for (auto _ : state) {
    size_t at = 0;
    auto read = [&](std::span<uint8_t> buffer) -> std::optional<size_t> {
      const size_t n = std::min(buffer.size(), bytes.size() - at);
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.begin());
      at += n;
      return n;
    };
    if (!store->AddFile(tk::safety::QuarantineEntry{}, read, &error)) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// Alternate them so that drift in machine speed hits all alike.
BENCHMARK(BM_PlainTraversal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanDrives)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanDrivesGuarded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTraversal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanDrives)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanDrivesGuarded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeepOneCopy)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Tree();
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  std::filesystem::remove_all(Tree(), ec);
  return 0;
}
