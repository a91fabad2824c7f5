// Loading the two signature sets the program carries and building their
// matchers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/byte_view.h"
#include "common/function_ref.h"
#include "signatures/signature_matcher.h"
#include "signatures/signature_set.h"

namespace tk {

namespace platform {
class TextCodec;
}

// The program's sets and matchers. Members are released in reverse order:
// matcherA, signatureSetA, matcherB, signatureSetB, each matcher before the
// set it was built on.
struct LoadedSignatures {
  std::unique_ptr<SignatureSet> signatureSetB;
  std::unique_ptr<SignatureMatcher> matcherB;
  std::unique_ptr<SignatureSet> signatureSetA;
  std::unique_ptr<SignatureMatcher> matcherA;

  bool complete() const { return signatureSetA && matcherA && signatureSetB && matcherB; }
};

// The stored (scrambled) bytes of a signature resource by its number, or
// nothing when there is no such resource.
using SignatureResourceLookup = FunctionRef<std::optional<ByteView>(int id)>;

// Descrambles a copy of stored bytes with the key and parses it.
std::unique_ptr<SignatureSet> LoadSignatureSet(ByteView stored, uint32_t key);

// Resource 130 into set and matcher A, then resource 131 into B; false at
// the first resource that is missing or invalid or matcher that cannot be
// built, leaving in `out` what was built before it.
bool LoadSignatures(LoadedSignatures& out, SignatureResourceLookup lookup, uint32_t key,
                    platform::TextCodec* codec);
// The same with the sets built into the program and the build's key.
bool LoadSignatures(LoadedSignatures& out, platform::TextCodec* codec);

// The sets built into the program (generated at build time from
// signatures-src/) and the key they were scrambled with.
std::optional<ByteView> ShippedSignatureResource(int id);
uint32_t ShippedSignatureKey();

}  // namespace tk
