// LoadSignatures: the program's two sets, descrambled, parsed and indexed.
#include "signatures/load_signatures.h"

#include "signatures/scramble.h"

namespace tk {

// The descrambled bytes live only in the local vector `plain`, so the set ParseSignatureSet
// returns must not point into them. A null result means the bytes did not parse.
std::unique_ptr<SignatureSet> LoadSignatureSet(ByteView stored, uint32_t key) {
  std::vector<uint8_t> plain = DescrambledCopy(stored, key);
  return ParseSignatureSet(ByteView(plain.data(), plain.size()));  // the copy goes when the call returns
}

namespace {

// The set is assigned before the matcher is built on `set.get()`, so the matcher's set is already
// owned by `out`. A missing resource leaves both members untouched. A parse failure nulls only
// `set`. A failed build leaves the parsed set in place with a null matcher.
bool LoadOne(int id, SignatureResourceLookup lookup, uint32_t key, platform::TextCodec* codec,
             std::unique_ptr<SignatureSet>& set, std::unique_ptr<SignatureMatcher>& matcher) {
  auto stored = lookup(id);
  if (!stored) return false;
  set = LoadSignatureSet(*stored, key);
  if (!set) return false;
  matcher = BuildSignatureMatcher(set.get(), codec);
  return matcher != nullptr;
}

}  // namespace

bool LoadSignatures(LoadedSignatures& out, SignatureResourceLookup lookup, uint32_t key,
                    platform::TextCodec* codec) {
  // `&&` stops at the first failure, so resource B is not even looked up when A fails.
  return LoadOne(sigformat::kResourceSetA, lookup, key, codec, out.signatureSetA, out.matcherA) &&
         LoadOne(sigformat::kResourceSetB, lookup, key, codec, out.signatureSetB, out.matcherB);
}

bool LoadSignatures(LoadedSignatures& out, platform::TextCodec* codec) {
  // The lambda is a temporary that lives until the end of this full expression, which covers the
  // whole call through the FunctionRef.
  return LoadSignatures(out, [](int id) { return ShippedSignatureResource(id); }, ShippedSignatureKey(), codec);
}

}  // namespace tk
