// Identification of a folder of clean PE files of 16 to 192 KiB, against the
// plain whole-file read of the same files (the anchor: any identification
// that looks at every byte costs at least this).
//
// Run: build/release/bench/identify_bench [--benchmark_repetitions=3]
// Reports files per second and, for the identification, the share of its
// time spent in each step (counters "pct_<step>"). A clean file passes every
// cheap test, so it takes the expensive path: the cheap tests' share shows
// what they cost on top of it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "infect/known_samples.h"
#include "infect/worm_identification.h"
#include "platform/file_system.h"
#include "platform/host_platform.h"
#include "signatures/load_signatures.h"

namespace {

constexpr int kFiles = 200;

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
  uint64_t bytes = 0;
};

const Corpus& Files() {
  static const Corpus corpus = [] {
    Corpus c;
    std::string pattern = (std::filesystem::temp_directory_path() / "tk-identify-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    c.folder = pattern;
    std::filesystem::create_directories(c.folder / "tmp");
    std::mt19937 random(2024);
    for (int i = 0; i < kFiles; ++i) {
      const size_t size = 0x4000 + (random() % ((0x30000 - 0x4000) / 0x200 + 1)) * 0x200;
      auto bytes = CleanPe(size, random);
      auto path = c.folder / ("prog" + std::to_string(i) + ".exe");
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<std::streamsize>(bytes.size()));
      c.paths.push_back(path.string());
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

void BM_ReadWholeFiles(benchmark::State& state) {
  Host& host = TheHost();
  std::vector<uint8_t> buffer;
  for (auto _ : state) {
    for (const std::string& path : Files().paths) {
      tk::platform::ReadWholeFileInto(*host.services.files, path, buffer);
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFiles);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Files().bytes));
}

void BM_IdentifyCleanFiles(benchmark::State& state) {
  Host& host = TheHost();
  tk::KnownSampleTable known;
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
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFiles);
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
