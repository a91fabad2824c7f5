// The walk-and-dispatch stage over generated trees, against a plain
// traversal of the same tree with the same directory calls (the anchor).
//
// Run: build/release/bench/walk_bench [--benchmark_repetitions=5]
// The figures are wall times; the CPU column is the whole process's (the
// scan lists each tree on every core; the anchor on one).
// Two trees:
//  - "programs": 30,000 files; in every folder clean programs (16 to 64
//    KiB, from the test PE builder) and web pages of a few KiB, with a few
//    marker-named files: the walk dispatches to the executable, page and
//    marker paths, and identification runs with the shipped signature sets;
//  - "sparse": 40,000 files of which one program and one page in every
//    tenth folder (40 of each), the rest ordinary files: the walk's own cost
//    per entry. TK_WALK_SCALE=10 makes this tree ten times as many folders
//    (400,000 files), to see how the time grows.
// Items are the files the scan reports as examined, taken from its own
// count; a pass that examines another number of files than the tree holds
// fails the benchmark.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/posix/posix_file_system.h"
#include "safety/guarded_services.h"
#include "scan/drive_walk.h"
#include "scan/listing_ahead.h"
#include "scan/tree_listing.h"
#include "scan/scan_engine.h"
#include "platform/host_platform.h"
#include "signatures/load_signatures.h"
#include "tests/support/pe_builder.h"
#include "tests/support/quiet_owner.h"

namespace {

// The shape of a generated tree: `folders` folders of `filesPerFolder`
// files; in every `every`-th folder, `programs` programs (files 2, 3, ...)
// and `pages` pages (the files after them).
struct TreeShape {
  const char* name;
  int folders;
  int filesPerFolder;
  int every;
  int programs;
  int pages;

  uint64_t files() const { return static_cast<uint64_t>(folders) * static_cast<uint64_t>(filesPerFolder); }
  uint64_t programCount() const { return static_cast<uint64_t>((folders + every - 1) / every) * programs; }
};

constexpr TreeShape kProgramsTree{"programs", 300, 100, 1, 2, 3};

TreeShape SparseTree() {
  const char* scale = std::getenv("TK_WALK_SCALE");
  const int factor = scale != nullptr ? std::max(1, std::atoi(scale)) : 1;
  return TreeShape{"sparse", 400 * factor, 100, 10, 1, 1};
}

// A page of about 4 KiB with ordinary markup and frames.
std::string PageText(int seed) {
  std::string page = "<html><head><title>page " + std::to_string(seed) + "</title></head><body>\n";
  for (int i = 0; page.size() < 4096; ++i) {
    page += "<p>Paragraph " + std::to_string(i) + " of an ordinary page, with a <a href=\"next.htm\">link</a>.</p>\n";
    if (i % 8 == 3) page += "<iframe src=\"frame" + std::to_string(i) + ".htm\" width=\"400\" height=\"300\"></iframe>\n";
  }
  return page + "</body></html>\n";
}

std::filesystem::path MakeTree(const TreeShape& shape) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tk-walk-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  std::filesystem::path base(pattern);
  for (int d = 0; d < shape.folders; ++d) {
    auto folder = base / ("dir" + std::to_string(d / 30)) / ("sub" + std::to_string(d));
    std::filesystem::create_directories(folder);
    const bool mixed = d % shape.every == 0;
    for (int f = 0; f < shape.filesPerFolder; ++f) {
      const auto path = [&](const char* ext) { return folder / ("file" + std::to_string(f) + ext); };
      if (mixed && f >= 2 && f < 2 + shape.programs) {
        const uint32_t seed = static_cast<uint32_t>(d * shape.programs + f);
        const std::vector<uint8_t> program = tk::test::PlainPe(0x4000 + (seed % 97) * 0x200, seed);
        std::ofstream(path(".exe"), std::ios::binary)
            .write(reinterpret_cast<const char*>(program.data()), static_cast<std::streamsize>(program.size()));
      } else if (mixed && f >= 2 + shape.programs && f < 2 + shape.programs + shape.pages) {
        std::ofstream(path(f % 2 ? ".html" : ".htm")) << PageText(d * shape.filesPerFolder + f);
      } else {
        std::ofstream(path((f == 1 && d % 50 == 0) ? ".ini" : ".dat")) << "plain content";
      }
    }
  }
  return base;
}

struct GeneratedTree {
  TreeShape shape;
  std::filesystem::path root;
};

std::vector<GeneratedTree>& Trees() {
  static std::vector<GeneratedTree> trees = [] {
    std::vector<GeneratedTree> made;
    for (const TreeShape& shape : {kProgramsTree, SparseTree()}) made.push_back({shape, MakeTree(shape)});
    return made;
  }();
  return trees;
}

tk::platform::posix::PosixFileSystem MakeFileSystem(const GeneratedTree& tree) {
  tk::platform::posix::DriveTable drives;
  drives.Map('C', tree.root.string());
  return tk::platform::posix::PosixFileSystem(std::move(drives), std::filesystem::temp_directory_path().string());
}

// The shipped sets and their matchers, loaded once: the executable path
// identifies every program with them.
const tk::LoadedSignatures& Signatures() {
  static const tk::LoadedSignatures loaded = [] {
    tk::platform::HostOptions options;
    options.tempFolder = std::filesystem::temp_directory_path().string();
    std::string error;
    static auto platform = tk::platform::CreateHostPlatform(options, &error);
    tk::LoadedSignatures signatures;
    if (!platform || !tk::LoadSignatures(signatures, platform->Services().text)) {
      std::fprintf(stderr, "the shipped signature sets could not be loaded: %s\n", error.c_str());
      std::exit(1);
    }
    return signatures;
  }();
  return loaded;
}

// Runs the scan once per iteration; the items are the files it reports as
// examined, which must be every file of the tree.
void RunScans(benchmark::State& state, const TreeShape& shape, tk::ScanEngine& engine, tk::test::QuietOwner& owner) {
  owner.context.UseSignatures(Signatures());
  engine.reporter.SetTarget(&owner);
  const uint64_t start = engine.reporter.examinedCount();
  for (auto _ : state) {
    const uint64_t before = engine.reporter.examinedCount();
    tk::ScanDrives(engine, owner);
    if (engine.reporter.examinedCount() - before != shape.files()) {
      state.SkipWithError("the scan examined another number of files than the tree holds");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(engine.reporter.examinedCount() - start));
  state.counters["programs_per_pass"] = static_cast<double>(shape.programCount());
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

void BM_PlainTraversal(benchmark::State& state, size_t tree) {
  auto fs = MakeFileSystem(Trees()[tree]);
  size_t files = 0;
  for (auto _ : state) {
    files = PlainWalk(fs, "C:\\");
    benchmark::DoNotOptimize(files);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * files));
}

// What the listing costs: the walk's own listing of the tree on one thread
// (every step, nothing done with them), then the same listing taken on
// every core and handed to the walk in order.
void BM_ListingOnly(benchmark::State& state, size_t tree) {
  auto fs = MakeFileSystem(Trees()[tree]);
  size_t steps = 0;
  for (auto _ : state) {
    tk::TreeListing listing(fs, nullptr, "C:\\");
    tk::TreeStep step;
    while (listing.Next(step)) ++steps;
  }
  benchmark::DoNotOptimize(steps);
}

void BM_AheadOnly(benchmark::State& state, size_t tree) {
  auto fs = MakeFileSystem(Trees()[tree]);
  size_t steps = 0;
  for (auto _ : state) {
    tk::ListingAhead ahead(fs, nullptr, "C:\\");
    tk::TreeStep step;
    while (ahead.Next(step)) ++steps;
  }
  benchmark::DoNotOptimize(steps);
}

void BM_ScanDrives(benchmark::State& state, size_t tree) {
  auto fs = MakeFileSystem(Trees()[tree]);
  tk::ScanEngine engine(tk::platform::Services{&fs});
  tk::test::QuietOwner owner;
  RunScans(state, Trees()[tree].shape, engine, owner);
}

// The same walk through the safety net as the console runs it (quarantine
// mode, its folder hidden from the walk): the tree holds nothing to change,
// so this is the net's cost on every call that changes nothing.
void BM_ScanDrivesGuarded(benchmark::State& state, size_t tree) {
  auto fs = MakeFileSystem(Trees()[tree]);
  const auto folder = std::filesystem::temp_directory_path() / "tk-walk-quarantine";
  std::string error;
  auto store = tk::safety::QuarantineStore::Open(folder, &error);
  if (!store) std::abort();
  tk::safety::SafetyNet net(tk::safety::NetMode::kQuarantine, &*store, fs);
  net.SetHiddenFolder(folder.string());
  tk::safety::GuardedServices guarded(tk::platform::Services{&fs}, net);
  tk::ScanEngine engine(guarded.services());
  tk::test::QuietOwner owner;
  RunScans(state, Trees()[tree].shape, engine, owner);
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Alternate them so that drift in machine speed hits all alike.
  for (int round = 0; round < 2; ++round) {
    for (size_t tree = 0; tree < Trees().size(); ++tree) {
      const std::string name = Trees()[tree].shape.name;
      // The scan lists on every core while it works on the files:
      // the time compared is the wall time, and the CPU column counts every
      // thread of the process, so both figures are there to read.
      for (auto* registered : {
               benchmark::RegisterBenchmark(("BM_PlainTraversal/" + name).c_str(), BM_PlainTraversal, tree),
               benchmark::RegisterBenchmark(("BM_ScanDrives/" + name).c_str(), BM_ScanDrives, tree),
               benchmark::RegisterBenchmark(("BM_ListingOnly/" + name).c_str(), BM_ListingOnly, tree),
               benchmark::RegisterBenchmark(("BM_AheadOnly/" + name).c_str(), BM_AheadOnly, tree),
               benchmark::RegisterBenchmark(("BM_ScanDrivesGuarded/" + name).c_str(), BM_ScanDrivesGuarded, tree)}) {
        registered->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
      }
    }
  }
  benchmark::RegisterBenchmark("BM_KeepOneCopy", BM_KeepOneCopy)->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  for (const GeneratedTree& tree : Trees()) std::filesystem::remove_all(tree.root, ec);
  return 0;
}
