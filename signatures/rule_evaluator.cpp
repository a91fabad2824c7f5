// Rule evaluation: expression trees stored in prefix order.
//
// A node is an opcode (signed 32-bit) and its payload: a constant, a pattern
// reference, a rule reference, or an operator with a count byte and that
// many operand nodes. A node too short for what its opcode needs is worth 0
// and has no end, which ends its parent's operand list there.
//
// The tree is walked with an explicit stack kept in the matcher instead of
// by recursion: a hostile set may nest nodes as deep as its length allows or
// chain rule references through every rule, and neither may exhaust the
// thread's stack. A rule whose evaluation is under way (one that refers to
// itself, directly or through other rules) is worth 0 where it is referred
// to; its own value is what its expression gives with that 0.
#include <cmath>
#include <cstring>

#include "signatures/expression_evaluator.h"

namespace tk {

using namespace sigformat;

namespace {

constexpr int32_t kRuleFrame = INT32_MIN;  // a frame that evaluates a referenced rule
constexpr double kLowest = -1e38;
constexpr double kHighest = 1e38;

bool IsTrue(double v) { return std::fabs(v) >= kTruthThreshold; }

// Divisors and root degrees too close to 0 are taken as 1.
double NonZero(double v) { return std::fabs(v) < kTruthThreshold ? 1.0 : v; }

bool IsOperator(int32_t op) { return op >= kOpSum && op <= kOpLess; }
bool IsComparison(int32_t op) { return op >= kOpGreater && op <= kOpLess; }


}  // namespace

namespace {

using Frame = detail::EvalFrame;

// The running result of an operator before its first operand.
void StartOperator(Frame& f) {
  switch (f.opcode) {
    case kOpProduct:
    case kOpAnd:
    case kOpNot:
      f.acc = 1;
      break;
    case kOpMax:
      f.acc = kLowest;
      break;
    case kOpMin:
      f.acc = kHighest;
      break;
    default:
      f.acc = 0;
      break;
  }
  f.first = kLowest;
  f.second = kLowest;  // a missing second operand of a comparison
}

// Folds operand number f.done (from 0) into the running result.
void Fold(Frame& f, double v) {
  const bool first = f.done == 0;
  switch (f.opcode) {
    case kOpSum: f.acc += v; break;
    case kOpDifference: f.acc = first ? v : f.acc - v; break;
    case kOpProduct: f.acc *= v; break;
    case kOpQuotient: f.acc = first ? v : f.acc / NonZero(v); break;
    case kOpPower: f.acc = first ? v : std::pow(f.acc, v); break;
    case kOpRoot: f.acc = first ? v : std::pow(f.acc, 1.0 / NonZero(v)); break;
    case kOpAnd: if (!IsTrue(v)) f.acc = 0; break;
    case kOpOr: if (IsTrue(v)) f.acc = 1; break;
    case kOpNot: if (first) f.acc = IsTrue(v) ? 0 : 1; break;
    case kOpXor: if (IsTrue(v)) f.acc = f.acc == 0 ? 1 : 0; break;
    case kOpMax: if (v > f.acc) f.acc = v; break;
    case kOpMin: if (v < f.acc) f.acc = v; break;
    default:
      if (IsComparison(f.opcode)) {
        if (f.done == 0) f.first = v;
        if (f.done == 1) f.second = v;
      }
      break;  // other opcodes: operands evaluated, values discarded
  }
  ++f.done;
}

double Finish(const Frame& f) {
  if (IsComparison(f.opcode)) {
    // Without any operand there is nothing to compare: never true.
    if (f.done == 0) return 0;
    switch (f.opcode) {
      case kOpGreater: return f.first > f.second ? 1 : 0;
      case kOpGreaterEqual: return f.first >= f.second ? 1 : 0;
      case kOpEqual: return std::fabs(f.first - f.second) < kTruthThreshold ? 1 : 0;
      case kOpLessEqual: return f.first <= f.second ? 1 : 0;
      default: return f.first < f.second ? 1 : 0;
    }
  }
  return IsOperator(f.opcode) ? f.acc : 0;
}

}  // namespace

namespace {

struct Cursor {
  ByteView expr;  // the whole expression the node lies in
  size_t pos;     // where the node starts
};

// Walks the node at `at` to its value. Frames above `bottom` on the
// matcher's stack belong to this walk; `rootEnd` receives the root node's
// end when it is well-formed. Every field is read through the expression's
// view: a node whose fields do not fit is malformed.
double Walk(Cursor at, size_t bottom, std::vector<Frame>& stack, const SignatureSet& set,
            std::span<uint32_t> found, std::span<uint32_t> evaluated, std::span<double> value,
            std::span<uint8_t> underWay, size_t* rootEnd) {
  double v = 0;
  bool ok = false;
  size_t end = 0;
  bool begin = true;
  for (;;) {
    if (begin) {
      begin = false;
      const ByteView& e = at.expr;
      const size_t pos = at.pos;
      ok = false;
      v = 0;
      if (auto opcode = e.U32At(pos)) {
        const auto op = static_cast<int32_t>(*opcode);
        const auto word = e.U32At(pos + 4);  // the payload of the fixed-size nodes
        switch (op) {
          case kOpInt:
            if (word) {
              v = static_cast<int32_t>(*word);
              ok = true;
              end = pos + 8;
            }
            break;
          case kOpBool:
            if (auto byte = e.U8At(pos + 4)) {
              v = *byte != 0 ? 1 : 0;
              ok = true;
              end = pos + 5;
            }
            break;
          case kOpFloat:
            if (word) {
              float f;
              const uint32_t raw = *word;
              std::memcpy(&f, &raw, 4);
              v = f;
              ok = true;
              end = pos + 8;
            }
            break;
          case kOpDouble:
            if (auto high = e.U32At(pos + 8); word && high) {
              const uint64_t raw = *word | (static_cast<uint64_t>(*high) << 32);
              std::memcpy(&v, &raw, 8);
              ok = true;
              end = pos + 12;
            }
            break;
          case kOpPattern:
            if (word) {
              const int k = PatternIndexOf(&set, *word);
              v = k >= 0 ? found[static_cast<size_t>(k)] : 0;
              ok = true;
              end = pos + 8;
            }
            break;
          case kOpRule:
            if (word) {
              ok = true;
              end = pos + 8;
              const int k = RuleIndexOf(&set, *word);
              if (k < 0) break;
              const size_t r = static_cast<size_t>(k);
              if (evaluated[r]) {
                v = value[r];
              } else if (underWay[r]) {
                v = 0;  // a reference back into a rule being evaluated
              } else {
                const RuleRecord& rule = set.rules()[r];
                underWay[r] = 1;
                Frame frame;
                frame.opcode = kRuleFrame;
                frame.rule = static_cast<uint32_t>(r);
                frame.pos = end;  // where the reference node ends in its parent
                stack.push_back(frame);
                at = Cursor{ByteView(rule.expression.data(), rule.expression.size()), 0};
                begin = true;
                continue;
              }
            }
            break;
          default: {
            const auto count = e.U8At(pos + 4);
            if (!count) break;
            if (op == kOpMin && *count != 2) break;  // worth 0, consumes nothing
            Frame frame;
            frame.expr = e;
            frame.pos = pos + kOperatorHeaderSize;
            frame.opcode = op;
            frame.count = *count;
            StartOperator(frame);
            if (*count == 0) {
              v = Finish(frame);
              ok = true;
              end = frame.pos;
              break;
            }
            stack.push_back(frame);
            at = Cursor{frame.expr, frame.pos};
            begin = true;
            continue;
          }
        }
      }
    }

    // Deliver (v, ok, end) to the frame waiting for it.
    if (stack.size() == bottom) {
      if (ok && rootEnd != nullptr) *rootEnd = end;
      return v;
    }
    Frame& f = stack.back();
    if (f.opcode == kRuleFrame) {
      value[f.rule] = v;
      evaluated[f.rule] = 1;
      underWay[f.rule] = 0;
      ok = true;
      end = f.pos;
      stack.pop_back();
      continue;
    }
    Fold(f, v);
    if (ok) f.pos = end;
    if (ok && f.done < f.count) {
      at = Cursor{f.expr, f.pos};
      begin = true;
      continue;
    }
    // All operands folded, or a malformed one ended the list where it began.
    v = Finish(f);
    ok = true;
    end = f.pos;
    stack.pop_back();
  }
}

}  // namespace

double ExpressionEvaluator::EvaluateNode(SignatureMatcher& m, ByteView node, size_t* nodeSize) {
  if (m.set_ == nullptr || node.data() == nullptr) return 0;
  const size_t bottom = m.stack_.size();
  return Walk(Cursor{node, 0}, bottom, m.stack_, *m.set_, m.found_, m.evaluated_,
              m.value_, m.underWay_, nodeSize);
}

double ExpressionEvaluator::EvaluateRule(SignatureMatcher& m, size_t r) {
  const RuleRecord& rule = m.set_->rules()[r];
  m.underWay_[r] = 1;
  double v = EvaluateNode(m, ByteView(rule.expression.data(), rule.expression.size()), nullptr);
  m.value_[r] = v;
  m.evaluated_[r] = 1;
  m.underWay_[r] = 0;
  return v;
}

double EvaluateExpression(SignatureMatcher& matcher, ByteView node, size_t* nodeSize) {
  return ExpressionEvaluator::EvaluateNode(matcher, node, nodeSize);
}

}  // namespace tk
