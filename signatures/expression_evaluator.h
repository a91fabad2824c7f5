// Rule evaluation inside the matcher (used by the match's rule pass and by
// EvaluateExpression).
#pragma once

#include <cstddef>

#include "common/byte_view.h"
#include "signatures/signature_matcher.h"

namespace tk {

class ExpressionEvaluator {
 public:
  // Evaluates the rule at position r of the set, stores its value and marks
  // it evaluated; returns the value.
  static double EvaluateRule(SignatureMatcher& m, size_t r);
  // The value of the node at the start of `node`; its size in *nodeSize when
  // it is well-formed.
  static double EvaluateNode(SignatureMatcher& m, ByteView node, size_t* nodeSize);
};

}  // namespace tk
