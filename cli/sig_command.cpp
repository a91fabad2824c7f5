// tarnkiller sig: compile signature sources, print sets back as source, and
// match files against a set.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/input_file.h"
#include "cli/test_program.h"
#include "common/control_escape.h"
#include "platform/host_platform.h"
#include "safety/quarantine_store.h"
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
  bool recursive = false;  // match: the files below folders given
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

// Checks the key before reading the source, so a bad --key fails without touching any file. It
// then compiles the source, serialises the set, transforms it with the key and writes it out, and
// returns 0 only when every step succeeds.
int RunCompile(const SigOptions& options) {
  auto key = KeyOf(options);
  if (!key) return 2;
  auto text = ReadFile(options.source, kMaxSetOrSourceBytes);
  if (!text) return 2;
  SourceError error;
  // The buffer is read as text in place, without a copy, and the source path goes along so that
  // compile errors can name the file.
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
  // This transforms the serialised bytes with the key. ReadPlainSet later applies DescrambledCopy
  // with a key, so dump and match must be given the same --key that was used here. When a key is
  // wrong and the result does not parse, the user sees SayNotASet.
  DescrambleSignatureResource(*bytes, *key);
  if (auto why = WriteOutputFile(options.output, *bytes)) {
    std::fprintf(stderr, "tarnkiller: %s: %s\n", options.output.c_str(), why->c_str());
    return 2;
  }
  return 0;
}

// The plain bytes of a stored set, or nothing after saying why.
std::optional<std::vector<uint8_t>> ReadPlainSet(const SigOptions& options) {
  // The key is resolved before the file is read, so a malformed --key is reported without any file
  // being opened.
  auto key = KeyOf(options);
  if (!key) return std::nullopt;
  auto stored = ReadFile(options.set, kMaxSetOrSourceBytes);
  if (!stored) return std::nullopt;
  // The stored bytes stay as read; the plain bytes come back as a separate vector.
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
  // The plain size is passed along with the parsed set so that the dump can be compared with the
  // bytes it came from.
  SignatureDump dump = DumpSignatureSet(*set, plain->size());
  std::fwrite(dump.source.data(), 1, dump.source.size(), stdout);
  if (!dump.exact) std::fprintf(stderr, "tarnkiller: note: %s; compiling this source gives the same records\n", dump.note.c_str());
  return 0;
}

// The rules a match counted, by name where they have one, else by number:
// "greeting,3". Names are shown with their control characters escaped.
std::string HeldRulesText(const SignatureSet& set, std::span<const uint32_t> held) {
  // `held` holds positions in set.rules(), not rule ids. For example, held {0, 2}, where rule 0 is
  // labelled "greeting" and rule 2 has no label and id 3, gives "greeting,3".
  std::string text;
  for (uint32_t position : held) {
    const RuleRecord& rule = set.rules()[position];
    // A comma goes before every entry but the first, so the text never starts or ends with one.
    if (!text.empty()) text += ',';
    text += rule.label.empty() ? std::to_string(rule.id)
                               : EscapeControls(std::string_view(reinterpret_cast<const char*>(rule.label.data()),
                                                                 rule.label.size()));
  }
  return text;
}

// Calls `visit` with each regular file below `folder`, in name order, folder
// by folder; links are not followed. False when a folder below could not be
// listed (after an error line naming it).
bool ForEachFileBelow(const std::string& folder, const std::function<void(const std::string&)>& visit) {
  // Lists a whole folder before visiting anything. Its regular files are visited first, then each
  // subfolder is walked in turn, and both lists are sorted by path. Entries whose type cannot be
  // read are skipped.
  bool complete = true;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> folders;
  for (std::filesystem::directory_iterator it(safety::PathFromUtf8(folder), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code typeEc;
    // symlink_status looks at the link itself, so a link to a folder or file is neither a
    // directory nor a regular file here and is skipped.
    const std::filesystem::file_status status = it->symlink_status(typeEc);
    if (std::filesystem::is_directory(status)) {
      folders.push_back(it->path());
    } else if (std::filesystem::is_regular_file(status)) {
      files.push_back(it->path());
    }
  }
  // A listing error, even one part-way through, drops every entry collected from this folder, so
  // none of its files are visited.
  if (ec) {
    std::fprintf(stderr, "tarnkiller: %s: cannot be listed: %s\n", folder.c_str(), ec.message().c_str());
    return false;
  }
  std::sort(files.begin(), files.end());
  std::sort(folders.begin(), folders.end());
  for (const std::filesystem::path& file : files) visit(safety::Utf8FromPath(file));
  // The recursive call comes first in the `&&`, so one folder that cannot be listed does not stop
  // the walk of the folders after it.
  for (const std::filesystem::path& below : folders) complete = ForEachFileBelow(safety::Utf8FromPath(below), visit) && complete;
  return complete;
}

// Parses the set, then builds a host platform with default options just to get its text services
// for the matcher. One matcher serves every file, and its held rules are read right after each
// match, before the next file replaces them.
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
  // Any unreadable file or refused folder sets this to 2, but matching carries on with the
  // remaining paths.
  int exitCode = 0;
  // One buffer for all the files: no allocation or clearing per file.
  InputFileReader reader;
  auto matchOne = [&](const std::string& path) {
    std::span<uint8_t> bytes = reader.Read(path, kMaxMatchedFileBytes, error);
    if (!error.empty()) {
      std::fprintf(stderr, "tarnkiller: %s: %s\n", path.c_str(), error.c_str());
      exitCode = 2;
      return;
    }
    // The flip is made in the reader's own buffer, which the next Read fills again, so no other
    // file sees it.
    if (options.flip) {
      for (uint8_t& b : bytes) b ^= 0x80;
    }
    // Capping each read at kMaxMatchedFileBytes keeps the size within the matcher's uint32_t
    // length.
    int result = MatchSignatures(matcher.get(), bytes.data(), static_cast<uint32_t>(bytes.size()));
    // Held rules are looked up only for a positive result; 0 and the negative codes print no rule
    // list.
    const std::string held = result > 0 ? HeldRulesText(*set, matcher->heldRules()) : std::string();
    // For example, result 2 gives "2\tpath\tgreeting,3", while result 0 gives just "0\tpath" with
    // no trailing tab.
    std::printf("%d\t%s%s%s\n", result, path.c_str(), held.empty() ? "" : "\t", held.c_str());
  };
  for (const std::string& path : options.files) {
    std::error_code ec;
    // If the type check fails, the path is treated as a file, so the reader then reports the error
    // for that path.
    if (!std::filesystem::is_directory(safety::PathFromUtf8(path), ec)) {
      matchOne(path);
      continue;
    }
    if (!options.recursive) {
      std::fprintf(stderr, "tarnkiller: %s: is a folder (-r matches the files below it)\n", path.c_str());
      exitCode = 2;
      continue;
    }
    if (!ForEachFileBelow(path, matchOne)) exitCode = 2;
  }
  return exitCode;
}

// Writes the built test program to the output path and confirms it on stdout; a failed write exits
// 2 with the reason.
int RunTestFile(const SigOptions& options) {
  const std::vector<uint8_t> program = BuildTestProgram();
  if (auto why = WriteOutputFile(options.output, program)) {
    std::fprintf(stderr, "tarnkiller: %s: %s\n", options.output.c_str(), why->c_str());
    return 2;
  }
  std::printf("%s: a harmless test program that the scan and identify detect (signatures-b)\n",
              options.output.c_str());
  return 0;
}

}  // namespace

void AddSigCommand(CLI::App& app, int& exitCode) {
  // All four subcommands share one options object. The shared_ptr keeps it alive for the
  // callbacks, which run after parsing has filled only the fields of the chosen subcommand.
  auto options = std::make_shared<SigOptions>();
  CLI::App* sig = app.add_subcommand(
      "sig", "Signature sets: compile sources, print sets back as source, match files, write a test file");
  // Exactly one of compile, dump, match or test-file must follow "sig"; a bare "sig" is a usage
  // error.
  sig->require_subcommand(1);
  const char* keyHelp = "The 32-bit scrambling key in hexadecimal (with or without 0x); default: the built-in sets' key";

  CLI::App* compile = sig->add_subcommand("compile", "Compile a signature source into a scrambled set");
  compile->add_option("source", options->source, "Signature source file")->required()->type_name("SRC");
  compile->add_option("-o,--output", options->output, "The set file to write")->required()->type_name("OUT");
  compile->add_option("--key", options->key, keyHelp)->type_name("HEX");
  compile->callback([options, &exitCode] { exitCode = RunCompile(*options); });

  CLI::App* dump = sig->add_subcommand("dump", "Print a scrambled set back as source");
  dump->add_option("set", options->set, "Signature set file")->required()->type_name("SET");
  dump->add_option("--key", options->key, keyHelp)->type_name("HEX");
  dump->callback([options, &exitCode] { exitCode = RunDump(*options); });

  CLI::App* match = sig->add_subcommand(
      "match",
      "Match files against a set: one line per file, the match result, a tab, the path, and when rules held a "
      "tab and the rules that held (by name, or by number where a rule has none, separated by commas). The "
      "result is the number of counted rules that hold (0: none), or -1 (bad arguments), -2 (no set), -3 "
      "(cancelled). With -r a folder stands for the files below it (in name order; links are not followed). "
      "A file that cannot be read (no permission, 4 GiB or larger; a folder without -r) gets an error line "
      "instead and the others are still matched. Exit code 0 when every file was read and matched, 2 "
      "otherwise.");
  match->add_option("set", options->set, "Signature set file")->required()->type_name("SET");
  match->add_option("files", options->files, "Files (with -r also folders) to match")->required()->type_name("FILE");
  match->add_flag("-r,--recursive", options->recursive, "Match the files below each folder given");
  // Each byte is XORed with 0x80 before matching, so the matcher sees the file with every top bit
  // inverted.
  match->add_flag("--flip", options->flip, "Match the bytes with the top bit of each flipped (as set A is used)");
  match->add_option("--key", options->key, keyHelp)->type_name("HEX");
  match->callback([options, &exitCode] { exitCode = RunMatch(*options); });

  CLI::App* testFile = sig->add_subcommand(
      "test-file",
      "Write a harmless test program: a small Windows console program that only returns 0 and carries the "
      "test marker of the built-in set B, so that `identify` and the scan detect it (and the scan deletes "
      "it). The scan judges only programs (.exe, .scr), so a text file with the marker is not enough there.");
  testFile->add_option("output", options->output, "The program file to write, such as tarnkiller-test.exe")
      ->required()
      ->type_name("OUT");
  testFile->callback([options, &exitCode] { exitCode = RunTestFile(*options); });
}

}  // namespace tk::cli
