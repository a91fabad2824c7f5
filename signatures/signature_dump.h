// Prints a signature set back as source text.
#pragma once

#include <optional>
#include <string>

#include "common/byte_view.h"
#include "signatures/signature_set.h"

namespace tk {

struct SignatureDump {
  std::string source;
  // True when compiling `source` gives back the set's bytes exactly. False
  // for sets laid out otherwise than the compiler lays them out (areas
  // elsewhere, gaps, bytes behind the records); `note` then says what differs,
  // and the source still gives a set with the same records.
  bool exact = true;
  std::string note;
};

// `set` must have been read with ParseSignatureSetAsStored, so that records
// keep their stored order and pattern bytes their stored bits; `plainLength`
// is the length of the plain bytes it was read from.
SignatureDump DumpSignatureSet(const SignatureSet& set, size_t plainLength);

// The source text of a rule expression when compiling it gives exactly these
// bytes back; nothing for expressions only raw bytes can express (malformed
// nodes, trailing bytes, constants with no exact text).
std::optional<std::string> DecompileExpression(ByteView expression);

}  // namespace tk
