// The injected-frame search over pages of growing size, against a plain
// search of the same bytes for the tag (the anchor: one memmem pass).
//
// Run: build/release/bench/page_clean_bench
// Two kinds of page: ordinary markup with one injected frame, and a page of
// unclosed "<iframe " tags, on which a search per tag costs the square of the
// page's size. The scanner's time per byte must stay the same for both kinds
// and every size; compare the bytes_per_second columns with the anchor's.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "scan/injected_frame_scanner.h"

namespace {

std::string OrdinaryPage(size_t size) {
  std::string page;
  while (page.size() < size) page += "<p class=\"x\">Some text of the page, <a href=\"b.htm\">a link</a>.</p>\r\n";
  page += "<iframe src=http://tarnstat.example/count/index.html width=0 height=0></iframe>";
  return page;
}

std::string UnclosedTagsPage(size_t size) {
  std::string page;
  while (page.size() < size) page += "<iframe <iframe src=tarnpop.example/pop.as ";
  return page;
}

std::span<const uint8_t> Bytes(const std::string& page) {
  return {reinterpret_cast<const uint8_t*>(page.data()), page.size()};
}

void Scan(benchmark::State& state, std::string (*make)(size_t)) {
  const std::string page = make(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    size_t frames = 0;
    auto count = [&](tk::InjectedFrame) { ++frames; };
    tk::InjectedFrameScanner scanner;
    scanner.Feed(Bytes(page), count);
    scanner.Finish(count);
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
}

void Anchor(benchmark::State& state, std::string (*make)(size_t)) {
  const std::string page = make(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    size_t tags = 0;
    for (const char* at = page.data(); const void* hit = memmem(at, page.data() + page.size() - at, "<iframe ", 8);
         at = static_cast<const char*>(hit) + 1) {
      ++tags;
    }
    benchmark::DoNotOptimize(tags);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
}

void BM_ScanOrdinaryPage(benchmark::State& state) { Scan(state, OrdinaryPage); }
void BM_ScanUnclosedTags(benchmark::State& state) { Scan(state, UnclosedTagsPage); }
void BM_AnchorOrdinaryPage(benchmark::State& state) { Anchor(state, OrdinaryPage); }
void BM_AnchorUnclosedTags(benchmark::State& state) { Anchor(state, UnclosedTagsPage); }

BENCHMARK(BM_ScanOrdinaryPage)->RangeMultiplier(4)->Range(256 << 10, 16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorOrdinaryPage)->RangeMultiplier(4)->Range(256 << 10, 16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanUnclosedTags)->RangeMultiplier(4)->Range(256 << 10, 16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorUnclosedTags)->RangeMultiplier(4)->Range(256 << 10, 16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
