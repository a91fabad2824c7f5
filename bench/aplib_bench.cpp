// aPLib decoding against liblzma's raw LZMA1 decoder on the same data (the
// anchor), with a plain memcpy of the output size as the floor. All three
// report output bytes per second; the ratios are printed at the end.
//
// Run: build/release/bench/aplib_bench [--benchmark_repetitions=3]
// Input: TK_BENCH_INPUT (a file) or the first library found below, read at
// run time; its first 4 MiB are used, compressed by the test encoder.
#include <benchmark/benchmark.h>
#include <lzma.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/support/aplib_encoder.h"
#include "unpack/fsg/aplib.h"

namespace {

constexpr size_t kInputSize = 4u << 20;

std::vector<uint8_t> ReadInput() {
  std::vector<std::string> candidates;
  if (const char* chosen = std::getenv("TK_BENCH_INPUT")) candidates.emplace_back(chosen);
  for (const char* path : {"/usr/lib/x86_64-linux-gnu/libcrypto.so.3", "/usr/lib/x86_64-linux-gnu/libstdc++.so.6",
                           "/usr/lib/x86_64-linux-gnu/libLLVM-15.so.1"}) {
    candidates.emplace_back(path);
  }
  for (const std::string& path : candidates) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    if (bytes.size() < (1u << 20)) continue;
    if (bytes.size() > kInputSize) bytes.resize(kInputSize);
    std::fprintf(stderr, "input: %s, %zu bytes\n", path.c_str(), bytes.size());
    return bytes;
  }
  std::fprintf(stderr, "no input library found; set TK_BENCH_INPUT\n");
  std::exit(1);
}

struct Corpus {
  std::vector<uint8_t> original;
  // The aPLib image: room for the output, then the stream.
  std::vector<uint8_t> aplibImage;
  std::vector<uint8_t> lzmaStream;
  lzma_options_lzma lzmaOptions{};
};

lzma_filter* Filters(Corpus& corpus) {
  static lzma_filter filters[2];
  filters[0] = {LZMA_FILTER_LZMA1, &corpus.lzmaOptions};
  filters[1] = {LZMA_VLI_UNKNOWN, nullptr};
  return filters;
}

Corpus& TheCorpus() {
  static Corpus corpus = [] {
    Corpus c;
    c.original = ReadInput();
    const std::vector<uint8_t> stream = tk::test::CompressAplib(c.original);
    c.aplibImage.assign(c.original.size(), 0);
    c.aplibImage.insert(c.aplibImage.end(), stream.begin(), stream.end());

    lzma_lzma_preset(&c.lzmaOptions, 6);
    c.lzmaStream.resize(c.original.size() + c.original.size() / 2 + 4096);
    size_t written = 0;
    if (lzma_raw_buffer_encode(Filters(c), nullptr, c.original.data(), c.original.size(), c.lzmaStream.data(),
                               &written, c.lzmaStream.size()) != LZMA_OK) {
      std::fprintf(stderr, "LZMA1 encoding failed\n");
      std::exit(1);
    }
    c.lzmaStream.resize(written);
    std::fprintf(stderr, "aPLib stream %zu bytes, LZMA1 stream %zu bytes\n", stream.size(), written);
    return c;
  }();
  return corpus;
}

void BM_Memcpy(benchmark::State& state) {
  Corpus& c = TheCorpus();
  std::vector<uint8_t> out(c.original.size());
  for (auto _ : state) {
    std::memcpy(out.data(), c.original.data(), out.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.original.size()));
}

void BM_DepackAplib(benchmark::State& state) {
  Corpus& c = TheCorpus();
  std::vector<uint8_t> image = c.aplibImage;
  for (auto _ : state) {
    tk::AplibStream stream = tk::AplibStream::At(c.original.size(), 0);
    if (!tk::DepackAplib(stream, image) || stream.destination != c.original.size()) {
      state.SkipWithError("aPLib decoding failed");
      break;
    }
    benchmark::DoNotOptimize(image.data());
  }
  if (std::memcmp(image.data(), c.original.data(), c.original.size()) != 0) state.SkipWithError("wrong output");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.original.size()));
}

void BM_LzmaRawDecode(benchmark::State& state) {
  Corpus& c = TheCorpus();
  std::vector<uint8_t> out(c.original.size());
  for (auto _ : state) {
    size_t inPos = 0, outPos = 0;
    const lzma_ret ret = lzma_raw_buffer_decode(Filters(c), nullptr, c.lzmaStream.data(), &inPos, c.lzmaStream.size(),
                                                out.data(), &outPos, out.size());
    if ((ret != LZMA_OK && ret != LZMA_STREAM_END) || outPos != out.size()) {
      state.SkipWithError("LZMA1 decoding failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  if (out != c.original) state.SkipWithError("wrong output");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.original.size()));
}

// Alternate the decoders so that drift in machine speed hits both alike.
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DepackAplib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LzmaRawDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DepackAplib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LzmaRawDecode)->Unit(benchmark::kMillisecond);

// Collects each benchmark's best output rate for the ratio lines.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end()) continue;
      std::string name = run.run_name.function_name;
      best_[name] = std::max(best_[name], static_cast<double>(rate->second));
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    const double mib = 1024.0 * 1024.0;
    for (const auto& [name, rate] : best_) std::printf("%-20s %10.1f MiB/s of output\n", name.c_str(), rate / mib);
    const auto aplib = best_.find("BM_DepackAplib"), lzma = best_.find("BM_LzmaRawDecode"), copy = best_.find("BM_Memcpy");
    if (aplib != best_.end() && lzma != best_.end()) {
      std::printf("DepackAplib / liblzma LZMA1: %.2fx (target at least 2x)\n", aplib->second / lzma->second);
    }
    if (aplib != best_.end() && copy != best_.end()) {
      std::printf("DepackAplib / memcpy:        %.3fx\n", aplib->second / copy->second);
    }
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TheCorpus();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  return 0;
}
