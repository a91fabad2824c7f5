// Speed of the stub's LZMA decoder against liblzma's raw LZMA1 decoder and
// the LZMA SDK's LzmaDecode, on the same streams of real x86 code.
//
// The input is the first few MiB of a library found on this machine (or the
// file named by TK_BENCH_LZMA_INPUT), compressed once with lc 3 (liblzma) and
// lc 8 (the SDK's encoder; liblzma refuses lc + lp > 4). Each round runs every
// decoder once, in turn, so a drift in machine speed hits all of them alike;
// at the end the median times and the ratios against the faster anchor are
// printed. Our decoder runs as the unpacker runs it: inside one image buffer
// holding the stream and the destination, reading input as it goes.
#include <benchmark/benchmark.h>
#include <lzma.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/support/lzma_codecs.h"
#include "unpack/lzmastub/lzma_decoder.h"

extern "C" {
#include <lzma/LzmaDec.h>
}

namespace {

// Cap on the input prefix: ReadPrefix cuts longer files to 4 MiB, and GetCorpus accepts a file
// only if at least 1 MiB is left.
constexpr size_t kInputLimit = 4u << 20;
// Each decoder is registered once per round, and the summary takes the median over the rounds:
// with 7 rounds that is the 4th smallest time.
constexpr int kRounds = 7;

// Tried in this order, after TK_BENCH_LZMA_INPUT if it is set; the first file of at least 1 MiB is
// used.
const char* const kCandidateInputs[] = {
    "/usr/lib/gcc/i686-w64-mingw32/12-posix/libgfortran-5.dll",
    "/usr/lib/gcc/i686-w64-mingw32/12-win32/libgfortran-5.dll",
    "/usr/lib/x86_64-linux-gnu/libcrypto.so.3",
    "/usr/lib/x86_64-linux-gnu/libstdc++.so.6",
};

// Built once by GetCorpus and shared by every benchmark; both streams encode the same plain bytes.
struct Corpus {
  std::string path;
  std::vector<uint8_t> plain;
  std::vector<uint8_t> streamLc3;  // with the range coder's leading zero
  // The SDK encoder's output; DecodeInImage drops its first byte too, while DecodeWithSdk is given
  // it whole.
  std::vector<uint8_t> streamLc8;
};

// A missing or unreadable file yields an empty vector, which GetCorpus skips as too short.
std::vector<uint8_t> ReadPrefix(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() > kInputLimit) bytes.resize(kInputLimit);
  return bytes;
}

const Corpus& GetCorpus() {
  // The lambda runs on the first call, which main makes before registering, so encoding is never
  // inside a timed loop.
  static const Corpus corpus = [] {
    Corpus c;
    std::vector<std::string> paths;
    if (const char* env = std::getenv("TK_BENCH_LZMA_INPUT")) paths.emplace_back(env);
    paths.insert(paths.end(), std::begin(kCandidateInputs), std::end(kCandidateInputs));
    for (const std::string& p : paths) {
      c.plain = ReadPrefix(p);
      if (c.plain.size() >= (1u << 20)) {
        c.path = p;
        break;
      }
    }
    if (c.path.empty()) {
      std::fprintf(stderr, "no input of at least 1 MiB found; set TK_BENCH_LZMA_INPUT\n");
      std::exit(2);
    }
    // lc 3 keeps lc + lp within liblzma's limit of 4 (lp is 0); lc 8 is decoded only by our
    // decoder and LzmaDecode.
    c.streamLc3 = tk::test::EncodeLzmaWithLiblzma(c.plain, 3).value();
    c.streamLc8 = tk::test::EncodeLzmaWithSdk(c.plain, 8).value();
    std::fprintf(stderr, "input %s: %zu bytes; lc 3 stream %zu bytes, lc 8 stream %zu bytes\n", c.path.c_str(),
                 c.plain.size(), c.streamLc3.size(), c.streamLc8.size());
    return c;
  }();
  return corpus;
}

// Runs after the loop, so only the last iteration's output is compared; a skipped run is dropped
// by RatioReporter.
void Verify(benchmark::State& state, const uint8_t* out, const std::vector<uint8_t>& plain) {
  if (std::memcmp(out, plain.data(), plain.size()) != 0) state.SkipWithError("decoded bytes differ");
}

// Our decoder inside one image: [stream without its leading zero][destination].
void DecodeInImage(benchmark::State& state, const std::vector<uint8_t>& stream, unsigned lc) {
  const Corpus& c = GetCorpus();
  // Offset 1 leaves each stream byte at its index in the full stream, with image[0] zero. A
  // 1000-byte stream gives source 1..999, length 999 and destination from 1000.
  const size_t sourceOffset = 1;
  const size_t sourceLength = stream.size() - 1;
  const size_t destOffset = sourceOffset + sourceLength;
  std::vector<uint8_t> image(destOffset + c.plain.size());
  std::copy(stream.begin() + 1, stream.end(), image.begin() + sourceOffset);
  // The destination lies after the source, so each iteration decodes into the same bytes without
  // overwriting its input.
  for (auto _ : state) {
    const size_t produced = tk::DecodeLzmaStream(image, sourceOffset, sourceLength, destOffset, c.plain.size(), lc);
    benchmark::DoNotOptimize(produced);
    if (produced != c.plain.size()) state.SkipWithError("short decode");
  }
  Verify(state, image.data() + destOffset, c.plain);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.plain.size()));
}

void DecodeWithLiblzma(benchmark::State& state, const std::vector<uint8_t>& stream, unsigned lc) {
  const Corpus& c = GetCorpus();
  std::vector<uint8_t> out(c.plain.size());
  for (auto _ : state) {
    lzma_options_lzma options{};
    // The dictionary covers the whole output, and is at least 4096 bytes, so every match distance
    // fits: 4 MiB of input gives a 4 MiB dictionary.
    options.dict_size = static_cast<uint32_t>(std::max<size_t>(c.plain.size(), 4096));
    options.lc = lc;
    // lp and pb must be 0 to match the properties DecodeWithSdk passes for the same streams.
    options.lp = 0;
    options.pb = 0;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    // The decoder is created and ended in every iteration, so its setup cost is timed along with
    // the decode.
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&s, filters) != LZMA_OK) {
      state.SkipWithError("liblzma refused the options");
      break;
    }
    s.next_in = stream.data();
    s.avail_in = stream.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    // One call with the whole input and output; Verify's byte compare catches any short result,
    // since LZMA_OK also counts as success here.
    const lzma_ret ret = lzma_code(&s, LZMA_RUN);
    lzma_end(&s);
    if (ret != LZMA_STREAM_END && ret != LZMA_OK) state.SkipWithError("liblzma failed");
  }
  Verify(state, out.data(), c.plain);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.plain.size()));
}

// A zero-size request returns null without calling malloc.
void* SdkAlloc(void*, size_t size) { return size == 0 ? nullptr : std::malloc(size); }
void SdkFree(void*, void* address) { std::free(address); }

void DecodeWithSdk(benchmark::State& state, const std::vector<uint8_t>& stream, unsigned lc) {
  const Corpus& c = GetCorpus();
  std::vector<uint8_t> out(c.plain.size());
  const uint32_t dict = static_cast<uint32_t>(std::max<size_t>(c.plain.size(), 4096));
  // The first byte is (pb*5+lp)*9+lc, which is just lc with pb and lp at 0; the next four bytes
  // are the dictionary size, little-endian: 0x400000 gives 00 00 40 00.
  const Byte props[LZMA_PROPS_SIZE] = {static_cast<Byte>(lc), static_cast<Byte>(dict), static_cast<Byte>(dict >> 8),
                                       static_cast<Byte>(dict >> 16), static_cast<Byte>(dict >> 24)};
  ISzAlloc alloc{SdkAlloc, SdkFree};
  for (auto _ : state) {
    SizeT outSize = out.size();
    SizeT inSize = stream.size();
    ELzmaStatus status;
    // LZMA_FINISH_ANY stops once outSize bytes are written, without requiring an end mark; outSize
    // then holds the count written.
    const SRes res = LzmaDecode(out.data(), &outSize, stream.data(), &inSize, props, LZMA_PROPS_SIZE,
                                LZMA_FINISH_ANY, &status, &alloc);
    if (res != SZ_OK || outSize != out.size()) state.SkipWithError("LzmaDecode failed");
  }
  Verify(state, out.data(), c.plain);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.plain.size()));
}

// Collects the per-round times so that the medians and ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Runs with an error or no iterations are left out. Stripping "/round" onward pools every round
  // of one decoder, e.g. "LzmaDecode/lc8/round4" goes to "LzmaDecode/lc8".
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      const std::string name = run.benchmark_name();
      const std::string key = name.substr(0, name.find("/round"));
      // In milliseconds, the unit every benchmark is registered with.
      times_[key].push_back(run.GetAdjustedCPUTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() {
    const double plainMiB = static_cast<double>(GetCorpus().plain.size()) / (1024.0 * 1024.0);
    std::printf("\nmedian of %d alternating rounds (CPU time, MiB/s of output)\n", kRounds);
    // No liblzma benchmark exists for lc 8, so its median is 0 and the line prints n/a.
    for (const char* lc : {"lc3", "lc8"}) {
      const double ours = Median("DecodeLzmaStream/" + std::string(lc));
      const double liblzma = Median("liblzma_raw/" + std::string(lc));
      const double sdk = Median("LzmaDecode/" + std::string(lc));
      // The anchor is the faster of liblzma and the SDK, meaning the smaller positive time; it
      // stays 0 if neither ran.
      double anchor = 0;
      for (double t : {liblzma, sdk}) {
        if (t > 0 && (anchor == 0 || t < anchor)) anchor = t;
      }
      // MiB divided by seconds: 4 MiB in 20 ms gives 200 MiB/s.
      auto rate = [&](double ms) { return ms > 0 ? plainMiB / (ms / 1000.0) : 0.0; };
      std::printf("%s: DecodeLzmaStream %.1f MiB/s, ", lc, rate(ours));
      if (liblzma > 0) {
        std::printf("liblzma raw %.1f MiB/s, ", rate(liblzma));
      } else {
        std::printf("liblzma raw n/a (refuses lc + lp > 4), ");
      }
      // Above 1 means ours is faster: an anchor of 20 ms against ours at 16 ms gives 1.25.
      std::printf("LzmaDecode %.1f MiB/s; ours / faster anchor = %.2f\n", rate(sdk), ours > 0 ? anchor / ours : 0.0);
    }
  }

 private:
  double Median(const std::string& key) {
    auto it = times_.find(key);
    if (it == times_.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    // For an even count this takes the upper of the two middle values.
    return v[v.size() / 2];
  }

  std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The corpus is built before registering because the lambdas keep references to its streams;
  // they stay valid since the corpus is static.
  const Corpus& c = GetCorpus();
  for (int round = 0; round < kRounds; ++round) {
    const std::string suffix = "/round" + std::to_string(round);
    // Binds fn to one stream and lc under name plus "/roundN", with at least 0.3 s per run.
    auto add = [&](const std::string& name, auto fn, const std::vector<uint8_t>& stream, unsigned lc) {
      benchmark::RegisterBenchmark((name + suffix).c_str(),
                                   [fn, &stream, lc](benchmark::State& st) { fn(st, stream, lc); })
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.3);
    };
    // The five benchmarks of a round are registered together, so rounds alternate the decoders and
    // a drift in machine speed is spread across all of them.
    add("DecodeLzmaStream/lc3", DecodeInImage, c.streamLc3, 3);
    add("liblzma_raw/lc3", DecodeWithLiblzma, c.streamLc3, 3);
    add("LzmaDecode/lc3", DecodeWithSdk, c.streamLc3, 3);
    add("DecodeLzmaStream/lc8", DecodeInImage, c.streamLc8, 8);
    add("LzmaDecode/lc8", DecodeWithSdk, c.streamLc8, 8);
  }
  RatioReporter reporter;
  // The reporter pools times while it prints; PrintRatios can run only after every run is done.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
