// Identification of one file, through the built-in signature sets and every
// stage up to the matchers (the unpackers among them).
#include <vector>

#include "fuzz/scratch_files.h"
#include "infect/known_samples.h"
#include "infect/worm_identification.h"
#include "platform/posix/iconv_text_codec.h"
#include "signatures/load_signatures.h"

namespace {

struct Loaded {
  tk::platform::posix::IconvTextCodec codec;
  tk::LoadedSignatures signatures;
  Loaded() {
    if (!tk::LoadSignatures(signatures, &codec)) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Loaded loaded;
  static std::vector<uint8_t> buffer;
  static const tk::KnownSampleTable noKnownSamples;
  auto& scratch = tk::fuzz::Scratch();
  const std::string path = scratch.Write("candidate.exe", data, size);
  tk::IdentifyContext context{scratch.files(), noKnownSamples, buffer};
  tk::IdentifyWorm(context, loaded.signatures.matcherA.get(), loaded.signatures.matcherB.get(), path);
  return 0;
}
