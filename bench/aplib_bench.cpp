// aPLib decoding against the nearest codecs of its class on the same data:
// NRV2B and NRV2E (LZ77 with bit-coded lengths and offsets, like aPLib),
// decoded by UCL's safe decoders (the anchor) and by our own NRV decoder.
// memcpy of the output size is the floor; liblzma's raw LZMA1 decoder is
// printed as a reference only (a much heavier codec, not a target).
//
// Every benchmark runs kRepetitions times and only its median, mean and
// spread are reported (Repetitions + ReportAggregatesOnly); the ratios at the
// end are ratios of medians of output bytes per CPU second.
//
// Run: build/release/bench/aplib_bench [--benchmark_min_time=0.2]
// Input: TK_BENCH_INPUT (a file) or the first library found below, read at
// run time; its first 4 MiB are used. The aPLib stream comes from the test
// encoder (a greedy compressor: no real aPLib packer is at hand), the NRV
// streams from UCL at level 8; the summary prints each one's size, since a
// stream of fewer, longer matches decodes faster.
#include <benchmark/benchmark.h>
#include <lzma.h>
#include <ucl/ucl.h>

#include <algorithm>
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
#include "unpack/upx/nrv.h"

namespace {

using tk::upx::NrvAlgorithm;

constexpr size_t kInputSize = 4u << 20;
constexpr int kRepetitions = 5;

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

struct NrvStream {
  const char* name;
  NrvAlgorithm algorithm;
  std::vector<uint8_t> compressed;
};

using UclCompress = int (*)(const ucl_bytep, ucl_uint, ucl_bytep, ucl_uintp, ucl_progress_callback_p, int,
                            const struct ucl_compress_config_t*, ucl_uintp);
using UclDecompress = int (*)(const ucl_bytep, ucl_uint, ucl_bytep, ucl_uintp, ucl_voidp);

UclDecompress UclDecoderOf(NrvAlgorithm a) {
  return a == NrvAlgorithm::k2B ? ucl_nrv2b_decompress_safe_le32 : ucl_nrv2e_decompress_safe_le32;
}

NrvStream CompressNrv(const char* name, NrvAlgorithm algorithm, const std::vector<uint8_t>& data) {
  const UclCompress compress = algorithm == NrvAlgorithm::k2B ? ucl_nrv2b_99_compress : ucl_nrv2e_99_compress;
  ucl_compress_config_t config;
  std::memset(&config, 0xFF, sizeof config);
  config.bb_endian = 0;
  config.bb_size = 32;
  NrvStream stream{name, algorithm, std::vector<uint8_t>(data.size() + data.size() / 8 + 256)};
  ucl_uint size = static_cast<ucl_uint>(stream.compressed.size());
  if (compress(data.data(), static_cast<ucl_uint>(data.size()), stream.compressed.data(), &size, nullptr, 8, &config,
               nullptr) != UCL_E_OK) {
    std::fprintf(stderr, "UCL compression failed\n");
    std::exit(1);
  }
  stream.compressed.resize(size);
  return stream;
}

struct Corpus {
  std::vector<uint8_t> original;
  std::vector<uint8_t> aplibStream;
  std::vector<NrvStream> nrv;
  std::vector<uint8_t> lzmaStream;
  lzma_options_lzma lzmaOptions{};
  lzma_filter lzmaFilters[2]{};
};

Corpus& TheCorpus() {
  static Corpus corpus = [] {
    Corpus c;
    c.original = ReadInput();
    c.aplibStream = tk::test::CompressAplib(c.original);
    c.nrv.push_back(CompressNrv("NRV2B", NrvAlgorithm::k2B, c.original));
    c.nrv.push_back(CompressNrv("NRV2E", NrvAlgorithm::k2E, c.original));

    // The dictionary only needs to hold the input, not preset 6's 8 MiB.
    lzma_lzma_preset(&c.lzmaOptions, 6);
    c.lzmaOptions.dict_size = static_cast<uint32_t>(c.original.size());
    c.lzmaFilters[0] = {LZMA_FILTER_LZMA1, &c.lzmaOptions};
    c.lzmaFilters[1] = {LZMA_VLI_UNKNOWN, nullptr};
    c.lzmaStream.resize(c.original.size() + c.original.size() / 2 + 4096);
    size_t written = 0;
    if (lzma_raw_buffer_encode(c.lzmaFilters, nullptr, c.original.data(), c.original.size(), c.lzmaStream.data(),
                               &written, c.lzmaStream.size()) != LZMA_OK) {
      std::fprintf(stderr, "LZMA1 encoding failed\n");
      std::exit(1);
    }
    c.lzmaStream.resize(written);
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

// Both in-image decoders work inside one buffer, as in a packed image: room
// for the output, then the stream. The output never reaches the stream, so
// they decode again and again without a reset.
void BM_DepackAplib(benchmark::State& state) {
  Corpus& c = TheCorpus();
  std::vector<uint8_t> image(c.original.size());
  image.insert(image.end(), c.aplibStream.begin(), c.aplibStream.end());
  for (auto _ : state) {
    tk::AplibStream stream = tk::AplibStream::At(c.original.size(), 0);
    if (!tk::DepackAplib(stream, image) || stream.destination != c.original.size()) {
      state.SkipWithError("aPLib decoding failed");
      break;
    }
    benchmark::DoNotOptimize(image.data());
  }
  if (!std::equal(c.original.begin(), c.original.end(), image.begin())) state.SkipWithError("wrong output");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.original.size()));
}

void BM_OurNrv(benchmark::State& state, size_t which) {
  Corpus& c = TheCorpus();
  const NrvStream& nrv = c.nrv[which];
  std::vector<uint8_t> image(c.original.size());
  image.insert(image.end(), nrv.compressed.begin(), nrv.compressed.end());
  for (auto _ : state) {
    const auto decoded = tk::upx::DecodeNrv(nrv.algorithm, image, c.original.size(), 0);
    if (!decoded || decoded->outputEnd != c.original.size()) {
      state.SkipWithError("NRV decoding failed");
      break;
    }
    benchmark::DoNotOptimize(image.data());
  }
  if (!std::equal(c.original.begin(), c.original.end(), image.begin())) state.SkipWithError("wrong output");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.original.size()));
}

void BM_Ucl(benchmark::State& state, size_t which) {
  Corpus& c = TheCorpus();
  const NrvStream& nrv = c.nrv[which];
  const UclDecompress decode = UclDecoderOf(nrv.algorithm);
  std::vector<uint8_t> out(c.original.size());
  for (auto _ : state) {
    ucl_uint size = static_cast<ucl_uint>(out.size());
    if (decode(nrv.compressed.data(), static_cast<ucl_uint>(nrv.compressed.size()), out.data(), &size, nullptr) !=
            UCL_E_OK ||
        size != out.size()) {
      state.SkipWithError("UCL decoding failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  if (out != c.original) state.SkipWithError("wrong output");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.original.size()));
}

// The decoder and its dictionary are allocated once, outside the timing;
// each iteration only resets it (liblzma keeps the allocation when the
// filter chain is the same), untimed too.
void BM_LzmaReference(benchmark::State& state) {
  Corpus& c = TheCorpus();
  std::vector<uint8_t> out(c.original.size());
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&strm, c.lzmaFilters) != LZMA_OK) {
    state.SkipWithError("liblzma decoder setup failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const lzma_ret reset = lzma_raw_decoder(&strm, c.lzmaFilters);
    state.ResumeTiming();
    strm.next_in = c.lzmaStream.data();
    strm.avail_in = c.lzmaStream.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    const lzma_ret ret = reset == LZMA_OK ? lzma_code(&strm, LZMA_RUN) : reset;
    if ((ret != LZMA_OK && ret != LZMA_STREAM_END) || strm.avail_out != 0) {
      state.SkipWithError("LZMA1 decoding failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  lzma_end(&strm);
  if (out != c.original) state.SkipWithError("wrong output");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.original.size()));
}

// Keeps each benchmark's median output rate for the ratio lines.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) failed_ = true;
      if (run.error_occurred || run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      const auto rate = run.counters.find("bytes_per_second");
      if (rate != run.counters.end()) median_[run.run_name.function_name] = rate->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // False when a decoder failed or gave wrong bytes.
  bool PrintRatios(const Corpus& c) const {
    const double mib = 1024.0 * 1024.0;
    const double size = static_cast<double>(c.original.size());
    std::printf("\nmedians of %d repetitions, MiB of output per CPU second:\n", kRepetitions);
    for (const auto& [name, rate] : median_) std::printf("  %-22s %8.1f\n", name.c_str(), rate / mib);
    std::printf("stream sizes: aPLib (test encoder) %.3f, NRV2B %.3f, NRV2E %.3f, LZMA1 %.3f of the input\n",
                static_cast<double>(c.aplibStream.size()) / size, static_cast<double>(c.nrv[0].compressed.size()) / size,
                static_cast<double>(c.nrv[1].compressed.size()) / size, static_cast<double>(c.lzmaStream.size()) / size);
    const auto ratio = [&](const char* label, const std::string& a, const std::string& b) {
      const auto x = median_.find(a), y = median_.find(b);
      if (x != median_.end() && y != median_.end() && y->second > 0) {
        std::printf("  %-34s %.2fx\n", label, x->second / y->second);
      }
    };
    std::printf("ratios of medians (above 1: the first is faster):\n");
    ratio("DepackAplib / UCL NRV2B (anchor)", "BM_DepackAplib", "BM_Ucl/NRV2B");
    ratio("DepackAplib / UCL NRV2E", "BM_DepackAplib", "BM_Ucl/NRV2E");
    ratio("DepackAplib / our NRV2B", "BM_DepackAplib", "BM_OurNrv/NRV2B");
    ratio("DepackAplib / memcpy (floor)", "BM_DepackAplib", "BM_Memcpy");
    ratio("DepackAplib / liblzma (reference)", "BM_DepackAplib", "BM_LzmaReference");
    return !failed_;
  }

 private:
  std::map<std::string, double> median_;
  bool failed_ = false;
};

void Register() {
  const auto add = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
  };
  add(benchmark::RegisterBenchmark("BM_Memcpy", BM_Memcpy));
  add(benchmark::RegisterBenchmark("BM_DepackAplib", BM_DepackAplib));
  for (size_t i = 0; i < TheCorpus().nrv.size(); ++i) {
    const std::string name = TheCorpus().nrv[i].name;
    add(benchmark::RegisterBenchmark(("BM_Ucl/" + name).c_str(), BM_Ucl, i));
    add(benchmark::RegisterBenchmark(("BM_OurNrv/" + name).c_str(), BM_OurNrv, i));
  }
  add(benchmark::RegisterBenchmark("BM_LzmaReference", BM_LzmaReference));
}

}  // namespace

int main(int argc, char** argv) {
  if (ucl_init() != UCL_E_OK) return 1;
  benchmark::Initialize(&argc, argv);
  Register();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const bool ok = reporter.PrintRatios(TheCorpus());
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
