// Loading the built-in or an analyst's compiled signature sets.
#include "cli/signature_choice.h"

#include <cstdio>

#include "cli/input_file.h"
#include "signatures/signature_source.h"

namespace tk::cli {
namespace {

// The stored format's own limits are far below this.
constexpr uint64_t kMaxSetBytes = 256u << 20;

// The set in `path`, or the built-in one of that resource when `path` is
// empty, into `set` and `matcher`; false after saying why.
bool LoadOne(const std::string& path, int resource, const char* option, uint32_t key, platform::TextCodec* codec,
             std::unique_ptr<SignatureSet>& set, std::unique_ptr<SignatureMatcher>& matcher) {
  // An empty path takes the built-in set of `resource` under the shipped key, whatever `key`
  // holds, so --signatures-key only affects sets read from files.
  if (path.empty()) {
    auto stored = ShippedSignatureResource(resource);
    // A missing resource leaves `set` null and then `matcher` null, so the single message below
    // covers a missing resource, a set that will not load and a matcher that cannot be built.
    set = stored ? LoadSignatureSet(*stored, ShippedSignatureKey()) : nullptr;
    matcher = set ? BuildSignatureMatcher(set.get(), codec) : nullptr;
    if (!matcher) std::fprintf(stderr, "tarnkiller: the built-in signature sets cannot be loaded\n");
    return matcher != nullptr;
  }
  // Reading stops at kMaxSetBytes (256 MiB); a larger file is reported as a read error under the
  // option's name.
  InputBytes stored = ReadInputFile(path, kMaxSetBytes);
  if (!stored.error.empty()) {
    std::fprintf(stderr, "tarnkiller: %s %s: %s\n", option, path.c_str(), stored.error.c_str());
    return false;
  }
  // A file that is not a compiled set and one compiled with another key both come back null, which
  // is why the message names both causes.
  set = LoadSignatureSet(ByteView(stored.bytes.data(), stored.bytes.size()), key);
  if (!set) {
    std::fprintf(stderr,
                 "tarnkiller: %s %s: not a signature set compiled by `tarnkiller sig compile` (or compiled with "
                 "another key; see --signatures-key)\n",
                 option, path.c_str());
    return false;
  }
  // On a matcher failure `set` stays filled, but the caller still gets false.
  matcher = BuildSignatureMatcher(set.get(), codec);
  if (!matcher) {
    std::fprintf(stderr, "tarnkiller: %s %s: no matcher can be built on it\n", option, path.c_str());
    return false;
  }
  return true;
}

}  // namespace

void AddSignatureOptions(CLI::App& command, SignatureChoice& choice) {
  // The options write into `choice` by reference while the command line is parsed, so `choice`
  // must outlive parsing and be loaded only after it.
  command
      .add_option("--signatures", choice.setB,
                  "Match with this set (compiled by `tarnkiller sig compile`) over the bytes as read, in place of "
                  "the built-in set B")
      ->type_name("SET");
  command
      .add_option("--signatures-a", choice.setA,
                  "Match with this set over the bytes with their top bits flipped, in place of the built-in set A")
      ->type_name("SET");
  command
      .add_option("--signatures-key", choice.key,
                  "The key the sets given were compiled with (sig compile --key); default: the built-in sets' key")
      ->type_name("HEX");
}

bool LoadChosenSignatures(const SignatureChoice& choice, LoadedSignatures& out, platform::TextCodec* codec) {
  // A parsed --signatures-key replaces the shipped key for both file sets alike.
  uint32_t key = ShippedSignatureKey();
  if (!choice.key.empty()) {
    auto parsed = ParseKeyText(choice.key);
    if (!parsed) {
      std::fprintf(stderr, "tarnkiller: --signatures-key takes up to 8 hexadecimal digits, not \"%s\"\n",
                   choice.key.c_str());
      return false;
    }
    key = *parsed;
  }
  // Set A loads first and && stops there on failure, so at most one error line is printed and set
  // B is never touched.
  return LoadOne(choice.setA, sigformat::kResourceSetA, "--signatures-a", key, codec, out.signatureSetA,
                 out.matcherA) &&
         LoadOne(choice.setB, sigformat::kResourceSetB, "--signatures", key, codec, out.signatureSetB, out.matcherB);
}

}  // namespace tk::cli
