// tarnkiller sig: compile signature sources, print sets back as source, and
// match files against a set.
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/input_file.h"
#include "cli/test_program.h"
#include "platform/host_platform.h"
#include "signatures/load_signatures.h"
#include "signatures/scramble.h"
#include "signatures/signature_dump.h"
#include "signatures/signature_matcher.h"
#include "signatures/signature_source.h"
#include "signatures/signature_writer.h"

namespace tk::cli {
namespace {

struct SigOptions {
  std::string source;
  std::string output;
  std::string set;
  std::vector<std::string> files;
  std::string key;
  bool flip = false;
};

// Sources and sets larger than this are refused before they are read: the
// stored format's own limits are far below it.
constexpr uint64_t kMaxSetOrSourceBytes = 256u << 20;
// The matcher takes a 32-bit length.
constexpr uint64_t kMaxMatchedFileBytes = UINT32_MAX;

// The file's bytes, or nothing after an error line naming it.
std::optional<std::vector<uint8_t>> ReadFile(const std::string& path, uint64_t maxSize) {
  InputBytes input = ReadInputFile(path, maxSize);
  if (!input.error.empty()) {
    std::fprintf(stderr, "tarnkiller: %s: %s\n", path.c_str(), input.error.c_str());
    return std::nullopt;
  }
  return std::move(input.bytes);
}

// The key from --key, or the key of the shipped sets.
std::optional<uint32_t> KeyOf(const SigOptions& options) {
  if (options.key.empty()) return ShippedSignatureKey();
  auto key = ParseKeyText(options.key);
  if (!key) std::fprintf(stderr, "tarnkiller: --key takes up to 8 hexadecimal digits, not \"%s\"\n", options.key.c_str());
  return key;
}

int RunCompile(const SigOptions& options) {
  auto key = KeyOf(options);
  if (!key) return 2;
  auto text = ReadFile(options.source, kMaxSetOrSourceBytes);
  if (!text) return 2;
  SourceError error;
  auto contents = CompileSignatureSource(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()),
                                         options.source, error);
  if (!contents) {
    std::fprintf(stderr, "%s\n", error.Text().c_str());
    return 2;
  }
  auto bytes = WriteSignatureSet(*contents);
  if (!bytes) {
    std::fprintf(stderr, "tarnkiller: %s: the set is too large for the stored format\n", options.source.c_str());
    return 2;
  }
  DescrambleSignatureResource(*bytes, *key);
  std::ofstream out(options.output, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  if (!out.flush()) {
    std::fprintf(stderr, "tarnkiller: %s: cannot be written\n", options.output.c_str());
    return 2;
  }
  return 0;
}

// The plain bytes of a stored set, or nothing after saying why.
std::optional<std::vector<uint8_t>> ReadPlainSet(const SigOptions& options) {
  auto key = KeyOf(options);
  if (!key) return std::nullopt;
  auto stored = ReadFile(options.set, kMaxSetOrSourceBytes);
  if (!stored) return std::nullopt;
  return DescrambledCopy(ByteView(stored->data(), stored->size()), *key);
}

void SayNotASet(const std::string& path) {
  std::fprintf(stderr,
               "tarnkiller: %s is not a valid signature set (or was scrambled with another key; see --key)\n",
               path.c_str());
}

int RunDump(const SigOptions& options) {
  auto plain = ReadPlainSet(options);
  if (!plain) return 2;
  auto set = ParseSignatureSetAsStored(ByteView(plain->data(), plain->size()));
  if (!set) {
    SayNotASet(options.set);
    return 2;
  }
  SignatureDump dump = DumpSignatureSet(*set, plain->size());
  std::fwrite(dump.source.data(), 1, dump.source.size(), stdout);
  if (!dump.exact) std::fprintf(stderr, "tarnkiller: note: %s; compiling this source gives the same records\n", dump.note.c_str());
  return 0;
}

int RunMatch(const SigOptions& options) {
  auto plain = ReadPlainSet(options);
  if (!plain) return 2;
  auto set = ParseSignatureSet(ByteView(plain->data(), plain->size()));
  if (!set) {
    SayNotASet(options.set);
    return 2;
  }
  std::string error;
  auto host = platform::CreateHostPlatform(platform::HostOptions{}, &error);
  if (!host) {
    std::fprintf(stderr, "tarnkiller: %s\n", error.c_str());
    return 2;
  }
  auto matcher = BuildSignatureMatcher(set.get(), host->Services().text);
  if (!matcher) {
    std::fprintf(stderr, "tarnkiller: no matcher can be built on %s\n", options.set.c_str());
    return 2;
  }
  int exitCode = 0;
  // One buffer for all the files: no allocation or clearing per file.
  InputFileReader reader;
  for (const std::string& path : options.files) {
    std::span<uint8_t> bytes = reader.Read(path, kMaxMatchedFileBytes, error);
    if (!error.empty()) {
      std::fprintf(stderr, "tarnkiller: %s: %s\n", path.c_str(), error.c_str());
      exitCode = 2;
      continue;
    }
    if (options.flip) {
      for (uint8_t& b : bytes) b ^= 0x80;
    }
    int result = MatchSignatures(matcher.get(), bytes.data(), static_cast<uint32_t>(bytes.size()));
    std::printf("%d\t%s\n", result, path.c_str());
  }
  return exitCode;
}

int RunTestFile(const SigOptions& options) {
  const std::vector<uint8_t> program = BuildTestProgram();
  std::ofstream out(options.output, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(program.data()), static_cast<std::streamsize>(program.size()));
  if (!out.flush()) {
    std::fprintf(stderr, "tarnkiller: %s: cannot be written\n", options.output.c_str());
    return 2;
  }
  std::printf("%s: a harmless test program that the scan and identify detect (signatures-b)\n",
              options.output.c_str());
  return 0;
}

}  // namespace

void AddSigCommand(CLI::App& app, int& exitCode) {
  auto options = std::make_shared<SigOptions>();
  CLI::App* sig = app.add_subcommand(
      "sig", "Signature sets: compile sources, print sets back as source, match files, write a test file");
  sig->require_subcommand(1);
  const char* keyHelp = "The 32-bit scrambling key in hexadecimal (with or without 0x); default: the built-in sets' key";

  CLI::App* compile = sig->add_subcommand("compile", "Compile a signature source into a scrambled set");
  compile->add_option("source", options->source, "Signature source file")->required();
  compile->add_option("-o,--output", options->output, "The set file to write")->required();
  compile->add_option("--key", options->key, keyHelp);
  compile->callback([options, &exitCode] { exitCode = RunCompile(*options); });

  CLI::App* dump = sig->add_subcommand("dump", "Print a scrambled set back as source");
  dump->add_option("set", options->set, "Signature set file")->required();
  dump->add_option("--key", options->key, keyHelp);
  dump->callback([options, &exitCode] { exitCode = RunDump(*options); });

  CLI::App* match = sig->add_subcommand(
      "match",
      "Match files against a set: one line per file, the match result, a tab, the path. The result is the "
      "number of counted rules that hold (0: none), or -1 (bad arguments), -2 (no set), -3 (cancelled). A file "
      "that cannot be read (a folder, no permission, 4 GiB or larger) gets an error line instead and the others "
      "are still matched. Exit code 0 when every file was read and matched, 2 otherwise.");
  match->add_option("set", options->set, "Signature set file")->required();
  match->add_option("files", options->files, "Files to match")->required();
  match->add_flag("--flip", options->flip, "Match the bytes with the top bit of each flipped (as set A is used)");
  match->add_option("--key", options->key, keyHelp);
  match->callback([options, &exitCode] { exitCode = RunMatch(*options); });

  CLI::App* testFile = sig->add_subcommand(
      "test-file",
      "Write a harmless test program: a small Windows console program that only returns 0 and carries the "
      "test marker of the built-in set B, so that `identify` and the scan detect it (and the scan deletes "
      "it). The scan judges only programs (.exe, .scr), so a text file with the marker is not enough there.");
  testFile->add_option("output", options->output, "The program file to write, such as tarnkiller-test.exe")
      ->required();
  testFile->callback([options, &exitCode] { exitCode = RunTestFile(*options); });
}

}  // namespace tk::cli
