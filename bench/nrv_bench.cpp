// NRV decoding speed: DecompressNrv's decoder against UCL's safe decoders on
// the same streams, a few MiB of real machine code compressed by UCL.
//
// The two run interleaved, round after round, so that drifts of the machine's
// speed hit both alike; the summary gives each algorithm's ratio of medians
// (above 1: ours is faster). The code is read at run time from the first of
// $TK_BENCH_CODE, /usr/bin/cmake, /usr/bin/gdb, libstdc++ found.
#include <benchmark/benchmark.h>
#include <ucl/ucl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "unpack/upx/nrv.h"

namespace {

using tk::upx::NrvAlgorithm;

constexpr size_t kCodeSize = 4u << 20;
constexpr size_t kCodeOffset = 1u << 20;  // past the headers, into the code
constexpr int kRounds = 5;

std::vector<uint8_t> ReadCode() {
  std::vector<std::string> candidates = {"/usr/bin/cmake", "/usr/bin/gdb",
                                         "/usr/lib/x86_64-linux-gnu/libstdc++.so.6"};
  if (const char* chosen = std::getenv("TK_BENCH_CODE")) candidates.insert(candidates.begin(), chosen);
  for (const std::string& path : candidates) {
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.size() < kCodeSize / 2) continue;
    const size_t from = bytes.size() >= kCodeOffset + kCodeSize ? kCodeOffset : 0;
    const size_t size = std::min(kCodeSize, bytes.size() - from);
    std::fprintf(stderr, "code: %zu bytes of %s\n", size, path.c_str());
    return {bytes.begin() + static_cast<ptrdiff_t>(from), bytes.begin() + static_cast<ptrdiff_t>(from + size)};
  }
  std::fprintf(stderr, "no machine code found; set TK_BENCH_CODE to a large executable\n");
  std::exit(1);
}

struct Stream {
  const char* name;
  NrvAlgorithm algorithm;
  std::vector<uint8_t> compressed;
  size_t originalSize = 0;
};

using UclCompress = int (*)(const ucl_bytep, ucl_uint, ucl_bytep, ucl_uintp, ucl_progress_callback_p, int,
                            const struct ucl_compress_config_t*, ucl_uintp);
using UclDecompress = int (*)(const ucl_bytep, ucl_uint, ucl_bytep, ucl_uintp, ucl_voidp);

UclCompress CompressorOf(NrvAlgorithm a) {
  return a == NrvAlgorithm::k2B ? ucl_nrv2b_99_compress
         : a == NrvAlgorithm::k2D ? ucl_nrv2d_99_compress
                                  : ucl_nrv2e_99_compress;
}
UclDecompress DecompressorOf(NrvAlgorithm a) {
  return a == NrvAlgorithm::k2B ? ucl_nrv2b_decompress_safe_le32
         : a == NrvAlgorithm::k2D ? ucl_nrv2d_decompress_safe_le32
                                  : ucl_nrv2e_decompress_safe_le32;
}

Stream Compress(const char* name, NrvAlgorithm algorithm, const std::vector<uint8_t>& code) {
  ucl_compress_config_t config;
  std::memset(&config, 0xFF, sizeof config);
  config.bb_endian = 0;
  config.bb_size = 32;
  Stream stream{name, algorithm, std::vector<uint8_t>(code.size() + code.size() / 8 + 256), code.size()};
  ucl_uint size = static_cast<ucl_uint>(stream.compressed.size());
  if (CompressorOf(algorithm)(code.data(), static_cast<ucl_uint>(code.size()), stream.compressed.data(), &size,
                              nullptr, 8, &config, nullptr) != UCL_E_OK) {
    std::fprintf(stderr, "UCL compression failed\n");
    std::exit(1);
  }
  stream.compressed.resize(size);
  return stream;
}

// Our decoder works inside one buffer, as in an image: room for the output,
// then the stream. The output never reaches the stream, so it decodes again
// and again without a reset.
void BM_Ours(benchmark::State& state, const Stream* stream, const std::vector<uint8_t>* code) {
  std::vector<uint8_t> buffer(stream->originalSize);
  buffer.insert(buffer.end(), stream->compressed.begin(), stream->compressed.end());
  for (auto _ : state) {
    const auto decoded = tk::upx::DecodeNrv(stream->algorithm, buffer, stream->originalSize, 0);
    if (!decoded || decoded->outputEnd != stream->originalSize) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  if (!std::equal(code->begin(), code->end(), buffer.begin())) state.SkipWithError("decoded bytes differ");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream->originalSize));
}

void BM_Ucl(benchmark::State& state, const Stream* stream, const std::vector<uint8_t>* code) {
  std::vector<uint8_t> out(stream->originalSize);
  for (auto _ : state) {
    ucl_uint size = static_cast<ucl_uint>(out.size());
    if (DecompressorOf(stream->algorithm)(stream->compressed.data(), static_cast<ucl_uint>(stream->compressed.size()),
                                          out.data(), &size, nullptr) != UCL_E_OK) {
      state.SkipWithError("UCL decode failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  if (out != *code) state.SkipWithError("UCL decoded bytes differ");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream->originalSize));
}

// Keeps every run's time per iteration and prints the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      const std::string family = name.substr(0, name.find("/round"));
      // In milliseconds (the benchmarks' unit). CPU time: the machines are
      // shared, and waiting for a core is not decoding.
      times_[family].push_back(run.GetAdjustedCPUTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios(const std::vector<Stream>& streams) {
    std::printf("\nmedian CPU time of %d rounds; ratio = our speed / UCL safe_le32 speed:\n", kRounds);
    for (const Stream& s : streams) {
      const double ours = Median(times_["ours/" + std::string(s.name)]);
      const double ucl = Median(times_["ucl/" + std::string(s.name)]);
      const double mib = static_cast<double>(s.originalSize) / (1 << 20);
      std::printf("  %s: ours %.0f MiB/s, UCL %.0f MiB/s, ratio %.2f (compressed to %.2f)\n", s.name,
                  mib / (ours * 1e-3), mib / (ucl * 1e-3), ucl / ours,
                  static_cast<double>(s.compressed.size()) / static_cast<double>(s.originalSize));
    }
  }

 private:
  static double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  if (ucl_init() != UCL_E_OK) return 1;
  const std::vector<uint8_t> code = ReadCode();
  std::vector<Stream> streams;
  streams.push_back(Compress("NRV2B", NrvAlgorithm::k2B, code));
  streams.push_back(Compress("NRV2D", NrvAlgorithm::k2D, code));
  streams.push_back(Compress("NRV2E", NrvAlgorithm::k2E, code));
  for (int round = 0; round < kRounds; ++round) {
    for (const Stream& stream : streams) {
      const std::string suffix = std::string(stream.name) + "/round" + std::to_string(round);
      benchmark::RegisterBenchmark(("ours/" + suffix).c_str(), BM_Ours, &stream, &code)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("ucl/" + suffix).c_str(), BM_Ucl, &stream, &code)->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios(streams);
  benchmark::Shutdown();
  return 0;
}
