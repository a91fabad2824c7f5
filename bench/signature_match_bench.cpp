// MatchSignatures over 64 MiB of real PE bytes, against libyara scanning the
// same buffer for the same patterns, in the same run with the benchmarks
// interleaved. Prints GB/s of each (median of the repetitions) and the
// ratios at the end; for the 30 analyst patterns also the plain byte pass
// beside the vectorised one, and whether the byte pass's targets are met.
//
// The anchor is libyara because it is the nearest widely used engine of the
// same kind: many byte and text patterns with wildcards, case folding and
// UTF-16 forms, matched in one pass over a buffer. A matcher that finds
// something other than what libyara finds gets no figure: the program stops
// before timing when the two disagree on the analyst set, and every matcher
// benchmark fails when its last match disagrees with libyara's on that set.
//
//   signature_match_bench [--benchmark_repetitions=N] [other Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <yara.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/installed_pe_files.h"
#include "platform/posix/iconv_text_codec.h"
#include "scan/scan_report.h"
#include "signatures/load_signatures.h"
#include "signatures/signature_matcher.h"
#include "signatures/signature_source.h"
#include "signatures/signature_writer.h"
#include "tests/support/quiet_owner.h"

namespace {

constexpr size_t kBufferSize = 64u << 20;

// Patterns like those an analyst writes: code fragments with wildcards,
// API and path names, case-insensitive and UTF-16 texts.
struct BenchPattern {
  bool hex;
  const char* body;  // hex bytes, or text with C escapes as both languages read them
  bool nocase;
  bool wide;
};
constexpr BenchPattern kAnalystPatterns[] = {
    {true, "4D 5A 90 00 03 00 00 00", false, false},
    {true, "E8 ?? ?? ?? ?? 83 C4 ?? 85 C0 74", false, false},
    {true, "68 ?? ?? ?? ?? FF 15 ?? ?? ?? ?? 85 C0 0F 84", false, false},
    {true, "8B 45 ?? 8B 4D ?? 89 08 5D C2 08 00", false, false},
    {true, "55 8B EC 83 EC ?? 53 56 57 8B 7D 08", false, false},
    {true, "60 E8 00 00 00 00 5D 81 ED", false, false},
    {true, "EB 10 66 62 3A 43 2B 2B 48 4F 4F 4B", false, false},
    {true, "B8 ?? ?? ?? ?? BA ?? ?? ?? ?? 03 C2 FF E0", false, false},
    {true, "6A 00 6A 00 6A 03 6A 00 6A 01 68 00 00 00 80", false, false},
    {true, "C7 45 ?? 72 75 6E 64 C7 45 ?? 6C 33 32 2E", false, false},
    {true, "FF 25 ?? ?? ?? ?? 8B C0 FF 25", false, false},
    {true, "33 C0 40 C2 0C 00 CC CC", false, false},
    {true, "0F 31 89 45 ?? 0F 31 2B 45", false, false},
    {true, "64 A1 30 00 00 00 8B 40 0C", false, false},
    {true, "81 3E 50 45 00 00 75", false, false},
    {false, "Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\RunOnce", false, false},
    {false, "SeDebugPrivilege", false, false},
    {false, "URLDownloadToFileA", false, false},
    {false, "[autorun]", true, false},
    {false, "shell\\\\open\\\\command", true, false},
    {false, "CreateRemoteThread", false, false},
    {false, "WriteProcessMemory", false, false},
    {false, "<iframe src=", true, false},
    {false, "http://", true, true},
    {false, "explorer.exe", true, true},
    {false, "\\\\System32\\\\drivers\\\\etc\\\\hosts", true, true},
    {false, "cmd.exe /c", true, true},
    {false, "Global\\\\", false, true},
    {false, "This program cannot be run in DOS mode", false, false},
    {false, "VirtualAllocEx", false, false},
};

std::string AnalystSource() {
  std::string source;
  for (size_t i = 0; i < std::size(kAnalystPatterns); ++i) {
    const BenchPattern& p = kAnalystPatterns[i];
    const std::string id = std::to_string(i + 1);
    source += "pattern " + id + " = " + (p.hex ? "hex" : "text") + " \"" + p.body + "\"" +
              (p.nocase ? " nocase" : "") + (p.wide ? " utf16" : "") + "\n";
    source += "rule " + id + " counted = $" + id + "\n";
  }
  return source;
}

std::string AnalystYara() {
  std::string rules;
  for (size_t i = 0; i < std::size(kAnalystPatterns); ++i) {
    const BenchPattern& p = kAnalystPatterns[i];
    std::string string = p.hex ? std::string("{ ") + p.body + " }" : std::string("\"") + p.body + "\"";
    if (p.nocase) string += " nocase";
    if (p.wide) string += " ascii wide";
    rules += "rule r" + std::to_string(i + 1) + " { strings: $a = " + string + " condition: $a }\n";
  }
  return rules;
}

// The shipped sets' markers, for libyara to look for the same texts. Built
// from pieces like the test helpers: no binary carries them in clear.
std::string ShippedYara(bool setA) {
  const std::string head = std::string("TARN") + "KILLER-";
  return "rule marker { strings: $a = \"" + head + (setA ? "FLIPPED-" : "TEST-") + "SAMPLE\" condition: $a }\n";
}

// 64 MiB of the PE files Wine and mingw-w64 install, repeated if they are
// fewer; random bytes with zero runs when there are none.
std::vector<uint8_t> RealPeBytes(std::string& origin) {
  std::vector<uint8_t> buffer;
  buffer.reserve(kBufferSize);
  for (const tk::bench::InstalledPeFile& file : tk::bench::InstalledPeFiles()) {
    if (buffer.size() >= kBufferSize) break;
    std::ifstream in(file.path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 2 || bytes[0] != 'M' || bytes[1] != 'Z') continue;
    const size_t take = std::min(bytes.size(), kBufferSize - buffer.size());
    buffer.insert(buffer.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(take));
    if (origin.empty()) origin = file.root;
  }
  if (buffer.empty()) {
    origin = "random bytes with zero runs (no PE files installed)";
    std::mt19937 random(1);
    while (buffer.size() < kBufferSize) {
      buffer.push_back(random() % 3 == 0 ? 0 : static_cast<uint8_t>(random()));
    }
  }
  while (buffer.size() < kBufferSize) buffer.push_back(buffer[buffer.size() % buffer.size()]);
  buffer.resize(kBufferSize);
  return buffer;
}

struct Fixture {
  std::vector<uint8_t> buffer;
  std::string origin;
  std::unique_ptr<tk::SignatureSet> analystSet;
  std::unique_ptr<tk::SignatureMatcher> analyst;
  std::unique_ptr<tk::SignatureMatcher> analystPlain;  // the same set on the plain byte pass
  tk::LoadedSignatures shipped;
  YR_RULES* yaraAnalyst = nullptr;
  YR_RULES* yaraShippedA = nullptr;
  YR_RULES* yaraShippedB = nullptr;
  tk::test::QuietOwner owner;  // always there, never asks to stop: ScanReport as in the memory scan
  tk::ScanReporter reporter;
};

YR_RULES* CompileYara(const std::string& source) {
  YR_COMPILER* compiler = nullptr;
  YR_RULES* rules = nullptr;
  if (yr_compiler_create(&compiler) != ERROR_SUCCESS) return nullptr;
  if (yr_compiler_add_string(compiler, source.c_str(), nullptr) == 0) yr_compiler_get_rules(compiler, &rules);
  yr_compiler_destroy(compiler);
  return rules;
}

int CountYaraMatches(YR_SCAN_CONTEXT*, int message, void*, void* user) {
  if (message == CALLBACK_MSG_RULE_MATCHING) ++*static_cast<int*>(user);
  return CALLBACK_CONTINUE;
}

int ScanYara(YR_RULES* rules, const std::vector<uint8_t>& buffer) {
  int matches = 0;
  yr_rules_scan_mem(rules, buffer.data(), buffer.size(), SCAN_FLAGS_FAST_MODE, CountYaraMatches, &matches, 0);
  return matches;
}

// kScanReport passes the report channel the way the process-memory scan
// does (the direct callable); kScanReportRef through a function reference.
enum class Progress { kNone, kScanReport, kScanReportRef };

int Match(Fixture& fixture, tk::SignatureMatcher* matcher, Progress progress) {
  const auto& buffer = fixture.buffer;
  const auto size = static_cast<uint32_t>(buffer.size());
  switch (progress) {
    case Progress::kScanReport:
      return tk::MatchSignatures(matcher, buffer.data(), size, fixture.reporter.AsMatchProgress());
    case Progress::kScanReportRef:
      return tk::MatchSignatures(matcher, buffer.data(), size, fixture.reporter.AsCallback());
    default: return tk::MatchSignatures(matcher, buffer.data(), size);
  }
}

void SetThroughput(benchmark::State& state, const Fixture& fixture) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fixture.buffer.size()));
}

// Set B as a scan's first pass runs it, set A as its second (over the same
// bytes here; flipping them is not matching). "MatchWithScanReport" passes
// the report channel as the progress callback, as the process-memory scan does.
// "MatchPlainPath" (when `plain` is given) runs the same set on the plain
// byte pass, one position after another, to show what the vectorised filter
// gains in the same run.
void RegisterSet(Fixture& fixture, const std::string& name, tk::SignatureMatcher* matcher, YR_RULES* yara,
                 tk::SignatureMatcher* plain = nullptr) {
  const int expected = ScanYara(yara, fixture.buffer);
  auto add = [&](const std::string& variant, auto body) {
    benchmark::RegisterBenchmark((name + "_" + variant).c_str(), body)->Unit(benchmark::kMillisecond)->MinTime(2.0);
  };
  Fixture* f = &fixture;
  add("Yara", [f, yara](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ScanYara(yara, f->buffer));
    SetThroughput(state, *f);
  });
  struct Variant {
    const char* name;
    tk::SignatureMatcher* matcher;
    Progress progress;
  };
  std::vector<Variant> variants = {{"Match", matcher, Progress::kNone},
                                   {"MatchWithScanReport", matcher, Progress::kScanReport},
                                   {"MatchWithScanReportRef", matcher, Progress::kScanReportRef}};
  if (plain != nullptr) {
    variants.push_back({"MatchPlainPath", plain, Progress::kNone});
    variants.push_back({"MatchWithScanReportPlainPath", plain, Progress::kScanReport});
  }
  for (const Variant& v : variants) {
    add(v.name, [f, matcher = v.matcher, progress = v.progress, expected](benchmark::State& state) {
      int held = 0;
      for (auto _ : state) {
        held = Match(*f, matcher, progress);
        benchmark::DoNotOptimize(held);
      }
      if (held != expected) {
        state.SkipWithError("MatchSignatures and libyara disagree on the rules that hold");
        return;
      }
      SetThroughput(state, *f);
    });
  }
}

// Collects the throughput of every run, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.run_name.function_name].push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The median of the runs' throughputs, in GB/s (0 when there is none).
  double MedianGbps(const std::string& name) const {
    auto it = rates_.find(name);
    if (it == rates_.end() || it->second.empty()) return 0;
    std::vector<double> rates = it->second;
    std::sort(rates.begin(), rates.end());
    const size_t n = rates.size();
    const double median = n % 2 ? rates[n / 2] : (rates[n / 2 - 1] + rates[n / 2]) / 2;
    return median / 1e9;
  }
  size_t Runs(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() ? 0 : it->second.size();
  }

 private:
  std::map<std::string, std::vector<double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  // Alternate the benchmarks: the machines drift in speed for minutes at a time.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string repetitions = "--benchmark_repetitions=5";
  args.insert(args.begin() + 1, repetitions.data());
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());

  Fixture fixture;
  fixture.buffer = RealPeBytes(fixture.origin);
  tk::platform::posix::IconvTextCodec codec;
  tk::SourceError error;
  auto contents = tk::CompileSignatureSource(AnalystSource(), "analyst.sig", error);
  auto plain = contents ? tk::WriteSignatureSet(*contents) : std::nullopt;
  if (!plain) {
    std::fprintf(stderr, "analyst set: %s\n", error.Text().c_str());
    return 1;
  }
  fixture.analystSet = tk::ParseSignatureSet(tk::ByteView(plain->data(), plain->size()));
  fixture.analyst = tk::BuildSignatureMatcher(fixture.analystSet.get(), &codec);
  fixture.analystPlain = tk::BuildSignatureMatcher(fixture.analystSet.get(), &codec);
  if (!fixture.analyst || !fixture.analystPlain || !tk::LoadSignatures(fixture.shipped, &codec)) {
    std::fprintf(stderr, "the signature sets do not load\n");
    return 1;
  }
  fixture.reporter.SetTarget(&fixture.owner);
  if (yr_initialize() != ERROR_SUCCESS) return 1;
  fixture.yaraAnalyst = CompileYara(AnalystYara());
  fixture.yaraShippedA = CompileYara(ShippedYara(true));
  fixture.yaraShippedB = CompileYara(ShippedYara(false));
  if (!fixture.yaraAnalyst || !fixture.yaraShippedA || !fixture.yaraShippedB) {
    std::fprintf(stderr, "libyara refused the rules\n");
    return 1;
  }

  // Both engines must agree on what the buffer holds before speeds mean anything.
  const int ours = tk::MatchSignatures(fixture.analyst.get(), fixture.buffer.data(),
                                       static_cast<uint32_t>(fixture.buffer.size()));
  const int theirs = ScanYara(fixture.yaraAnalyst, fixture.buffer);
  std::printf("buffer: %zu MiB from %s\nanalyst set: %zu patterns; rules holding: MatchSignatures %d, libyara %d\n",
              fixture.buffer.size() >> 20, fixture.origin.c_str(), std::size(kAnalystPatterns), ours, theirs);
  if (ours != theirs) {
    std::fprintf(stderr, "the two engines disagree on the analyst set: no figure for a wrong matcher\n");
    return 1;
  }

  tk::UseBytePassPath(*fixture.analystPlain, tk::BytePassPath::kPlain);
  const char* pathNames[] = {"plain", "SSSE3", "AVX2"};
  std::printf("byte pass: %s (fastest this processor runs)\n",
              pathNames[static_cast<int>(tk::FastestBytePassPath())]);
  RegisterSet(fixture, "Analyst", fixture.analyst.get(), fixture.yaraAnalyst, fixture.analystPlain.get());
  RegisterSet(fixture, "ShippedB", fixture.shipped.matcherB.get(), fixture.yaraShippedB);
  RegisterSet(fixture, "ShippedA", fixture.shipped.matcherA.get(), fixture.yaraShippedA);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nthroughput (GB/s, median of runs) and ratio to libyara in the same run:\n");
  for (const char* set : {"Analyst", "ShippedB", "ShippedA"}) {
    const std::string prefix = std::string(set) + "_";
    if (reporter.Runs(prefix + "Yara") == 0) continue;  // filtered out
    const double yara = reporter.MedianGbps(prefix + "Yara");
    auto cell = [&](const char* label, const char* variant) {
      const double rate = reporter.MedianGbps(prefix + variant);
      if (reporter.Runs(prefix + variant) == 0) return;
      std::printf(" | %s %.2f (x%.2f)", label, rate, yara > 0 ? rate / yara : 0);
    };
    std::printf("  %-9s libyara %.3f (%zu runs)", set, yara, reporter.Runs(prefix + "Yara"));
    cell("no callback", "Match");
    cell("with ScanReport", "MatchWithScanReport");
    cell("through a function reference", "MatchWithScanReportRef");
    cell("plain pass", "MatchPlainPath");
    cell("plain pass with ScanReport", "MatchWithScanReportPlainPath");
    std::printf("\n");
  }
  // The byte pass's targets: 30 analyst patterns over 64 MiB of PE bytes.
  const double bare = reporter.MedianGbps("Analyst_Match");
  const double withReport = reporter.MedianGbps("Analyst_MatchWithScanReport");
  if (reporter.Runs("Analyst_Match") != 0 && reporter.Runs("Analyst_MatchWithScanReport") != 0) {
    std::printf("targets: no callback %.2f GB/s (at least 1.5: %s), with ScanReport %.2f GB/s (at least 1.0: %s)\n",
                bare, bare >= 1.5 ? "met" : "NOT met", withReport, withReport >= 1.0 ? "met" : "NOT met");
  }
  yr_rules_destroy(fixture.yaraAnalyst);
  yr_rules_destroy(fixture.yaraShippedA);
  yr_rules_destroy(fixture.yaraShippedB);
  yr_finalize();
  return 0;
}
