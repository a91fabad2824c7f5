// The signature-set loader and, on a set that loads, the matcher built on it
// run over the input itself.
#include <memory>

#include "platform/posix/iconv_text_codec.h"
#include "signatures/signature_matcher.h"
#include "signatures/signature_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tk::platform::posix::IconvTextCodec codec;
  const tk::ByteView bytes(data, size);
  std::unique_ptr<tk::SignatureSet> set = tk::ParseSignatureSet(bytes);
  if (!set) return 0;
  std::unique_ptr<tk::SignatureMatcher> matcher = tk::BuildSignatureMatcher(set.get(), &codec);
  if (!matcher) return 0;
  tk::MatchSignatures(matcher.get(), data, static_cast<uint32_t>(size));
  return 0;
}
