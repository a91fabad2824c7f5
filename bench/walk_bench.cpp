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
#include <string>

#include "platform/posix/posix_file_system.h"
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

// Alternate the two so that drift in machine speed hits both alike.
BENCHMARK(BM_PlainTraversal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanDrives)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTraversal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanDrives)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Tree();
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  std::filesystem::remove_all(Tree(), ec);
  return 0;
}
