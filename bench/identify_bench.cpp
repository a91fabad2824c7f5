// Identification of clean PE files of 16 to 192 KiB, against the plain
// whole-file read of the same files (the anchor: any identification that
// looks at every byte costs at least this).
//
// Run: build/release/bench/identify_bench [--benchmark_repetitions=3]
// The files are the real programs and libraries Wine and mingw-w64 install
// (up to kFiles of them, with their sections, imports and resources); only
// when fewer than kMinRealFiles are installed are generated one-section
// files used instead, and the program says so. The known-sample table holds
// kKnownSamples remembered pairs, a quarter of them with the length of one of
// the files (and another checksum), so the first cheap test has to checksum
// those files as it would on a machine with a filled table.
//
// Reports files per second and, for the identification, the share of its
// time spent in each step (counters "pct_<step>"). A clean file passes every
// cheap test, so it takes the expensive path: the cheap tests' share shows
// what they cost on top of it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/installed_pe_files.h"
#include "infect/known_samples.h"
#include "infect/worm_identification.h"
#include "platform/file_system.h"
#include "platform/host_platform.h"
#include "signatures/load_signatures.h"

namespace {

constexpr size_t kFiles = 200;
constexpr size_t kMinRealFiles = 50;
constexpr size_t kKnownSamples = 300;
constexpr size_t kMinSize = 0x4000, kMaxSize = 0x30000;

// A PE32 header with one section; the section's bytes look like code and
// data: random runs, zero padding and repeated short patterns.
std::vector<uint8_t> CleanPe(size_t size, std::mt19937& random) {
  std::vector<uint8_t> file(size, 0);
  auto put16 = [&](size_t at, uint16_t v) { file[at] = uint8_t(v); file[at + 1] = uint8_t(v >> 8); };
  auto put32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) file[at + i] = uint8_t(v >> (8 * i)); };
  file[0] = 'M';
  file[1] = 'Z';
  put32(0x3C, 0x80);
  put32(0x80, 0x4550);
  put16(0x84, 0x14C);
  put16(0x86, 1);
  put16(0x94, 224);
  put16(0x96, 0x10F);
  put16(0x98, 0x10B);
  put32(0x98 + 16, 0x1000);
  put32(0x98 + 28, 0x400000);
  put32(0x98 + 32, 0x1000);
  put32(0x98 + 36, 0x200);
  put32(0x98 + 56, static_cast<uint32_t>(0x1000 + ((size + 0xFFF) & ~size_t{0xFFF})));
  put32(0x98 + 60, 0x200);
  const size_t section = 0x98 + 224;
  std::copy_n(".text", 5, file.begin() + static_cast<long>(section));
  put32(section + 8, static_cast<uint32_t>(size - 0x200));
  put32(section + 12, 0x1000);
  put32(section + 16, static_cast<uint32_t>(size - 0x200));
  put32(section + 20, 0x200);
  put32(section + 36, 0x60000020);
  for (size_t at = 0x200; at < size;) {
    const size_t run = std::min<size_t>(size - at, 16 + random() % 240);
    switch (random() % 4) {
      case 0:  // zero padding
        at += run;
        break;
      case 1: {  // a repeated instruction-like pattern
        const uint8_t a = uint8_t(random()), b = uint8_t(random());
        for (size_t i = 0; i < run; ++i) file[at + i] = (i % 2) ? a : b;
        at += run;
        break;
      }
      default:
        for (size_t i = 0; i < run; ++i) file[at + i] = uint8_t(random());
        at += run;
    }
  }
  return file;
}

struct Corpus {
  std::filesystem::path folder;
  std::vector<std::string> paths;
  std::vector<uint32_t> sizes;
  uint64_t bytes = 0;
  std::string origin;
};

// Installed PE files within the size window, spread over the whole list.
void TakeInstalledFiles(Corpus& c) {
  std::vector<tk::bench::InstalledPeFile> fitting;
  for (tk::bench::InstalledPeFile& file : tk::bench::InstalledPeFiles()) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file.path, ec);
    if (ec || size < kMinSize || size > kMaxSize) continue;
    std::ifstream in(file.path, std::ios::binary);
    char mz[2] = {};
    if (!in.read(mz, 2) || mz[0] != 'M' || mz[1] != 'Z') continue;
    fitting.push_back(std::move(file));
  }
  if (fitting.size() < kMinRealFiles) return;
  const size_t step = std::max<size_t>(1, fitting.size() / kFiles);
  for (size_t i = 0; i < fitting.size() && c.paths.size() < kFiles; i += step) {
    c.paths.push_back(fitting[i].path.string());
    c.sizes.push_back(static_cast<uint32_t>(std::filesystem::file_size(fitting[i].path)));
    c.bytes += c.sizes.back();
  }
  c.origin = std::to_string(c.paths.size()) + " installed PE files from " + fitting.front().root + " and beside it";
}

const Corpus& Files() {
  static const Corpus corpus = [] {
    Corpus c;
    std::string pattern = (std::filesystem::temp_directory_path() / "tk-identify-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    c.folder = pattern;
    std::filesystem::create_directories(c.folder / "tmp");
    TakeInstalledFiles(c);
    if (!c.paths.empty()) {
      std::fprintf(stderr, "files: %s, %.1f MiB\n", c.origin.c_str(), static_cast<double>(c.bytes) / (1 << 20));
      return c;
    }
    std::fprintf(stderr, "files: fewer than %zu installed PE files of 16-192 KiB; generated one-section files "
                         "without resources are used, and the cheap tests stop earlier on them\n", kMinRealFiles);
    std::mt19937 random(2024);
    for (size_t i = 0; i < kFiles; ++i) {
      const size_t size = 0x4000 + (random() % ((0x30000 - 0x4000) / 0x200 + 1)) * 0x200;
      auto bytes = CleanPe(size, random);
      auto path = c.folder / ("prog" + std::to_string(i) + ".exe");
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<std::streamsize>(bytes.size()));
      c.paths.push_back(path.string());
      c.sizes.push_back(static_cast<uint32_t>(size));
      c.bytes += size;
    }
    return c;
  }();
  return corpus;
}

struct Host {
  std::unique_ptr<tk::platform::HostPlatform> platform;
  tk::platform::Services services;
  tk::LoadedSignatures signatures;
};

Host& TheHost() {
  static Host host = [] {
    Host h;
    tk::platform::HostOptions options;
    options.tempFolder = (Files().folder / "tmp").string();
    std::string error;
    h.platform = tk::platform::CreateHostPlatform(options, &error);
    if (!h.platform) std::abort();
    h.services = h.platform->Services();
    if (!tk::LoadSignatures(h.signatures, h.services.text)) std::abort();
    return h;
  }();
  return host;
}

// Remembered pairs: every fourth with the length of a file of the corpus
// and a checksum no file has, the rest with lengths spread over the window.
tk::KnownSampleTable FilledKnownSamples() {
  tk::KnownSampleTable table;
  std::mt19937 random(7);
  for (size_t i = 0; i < kKnownSamples; ++i) {
    const uint32_t size = i % 4 == 0 ? Files().sizes[(i / 4) % Files().sizes.size()]
                                     : static_cast<uint32_t>(kMinSize + random() % (kMaxSize - kMinSize));
    table.Add(size, static_cast<uint32_t>(random()));
  }
  return table;
}

void BM_ReadWholeFiles(benchmark::State& state) {
  Host& host = TheHost();
  std::vector<uint8_t> buffer;
  for (auto _ : state) {
    for (const std::string& path : Files().paths) {
      tk::platform::ReadWholeFileInto(*host.services.files, path, buffer);
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Files().paths.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Files().bytes));
}

void BM_IdentifyCleanFiles(benchmark::State& state) {
  Host& host = TheHost();
  const tk::KnownSampleTable known = FilledKnownSamples();
  std::vector<uint8_t> buffer;
  tk::IdentifyTimings timings;
  tk::IdentifyContext context{*host.services.files, known, buffer, &timings};
  int worms = 0;
  for (auto _ : state) {
    for (const std::string& path : Files().paths) {
      worms += tk::IsWormFile(context, host.signatures.matcherA.get(), host.signatures.matcherB.get(), path);
    }
  }
  if (worms != 0) state.SkipWithError("a clean file was taken for the worm");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Files().paths.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Files().bytes));
  double total = 0;
  for (auto spent : timings.spent) total += static_cast<double>(spent.count());
  for (size_t i = 0; i < timings.spent.size() && total > 0; ++i) {
    std::string name = tk::IdentifyPhaseName(static_cast<tk::IdentifyPhase>(i));
    for (char& c : name) c = c == ' ' ? '_' : c;
    state.counters["pct_" + name] = 100.0 * static_cast<double>(timings.spent[i].count()) / total;
  }
}

// Alternate the two so that drift in machine speed hits both alike.
BENCHMARK(BM_ReadWholeFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdentifyCleanFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWholeFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdentifyCleanFiles)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Files();
  TheHost();
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  std::filesystem::remove_all(Files().folder, ec);
  return 0;
}
