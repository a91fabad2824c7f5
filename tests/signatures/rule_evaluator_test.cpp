// Rule expressions: every operator and its edges, malformed nodes, rule
// references and their order, self-reference, and depth.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "signatures/signature_format.h"
#include "signatures/signature_matcher.h"
#include "signatures/signature_source.h"
#include "tests/support/signature_sets.h"

namespace tk {
namespace {

using Bytes = std::vector<uint8_t>;

// Pattern 7 is found in the data below, pattern 8 is not; rule 30 is 2.5.
constexpr const char* kContext = R"(
pattern 7 = text "seven"
pattern 8 = text "eight"
rule 30 = 2.5
)";
constexpr std::string_view kData = "..seven..";

Bytes Compile(const std::string& expression) {
  SourceError error;
  auto bytes = CompileExpression(expression, error);
  EXPECT_TRUE(bytes.has_value()) << expression << ": " << error.Text();
  return bytes.value_or(Bytes{});
}

void Append32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// An operator node header with a count byte; the operands follow.
Bytes Op(int32_t opcode, uint8_t count) {
  Bytes out;
  Append32(out, static_cast<uint32_t>(opcode));
  out.push_back(count);
  return out;
}
Bytes Int(int32_t value) {
  Bytes out;
  Append32(out, 0);
  Append32(out, static_cast<uint32_t>(value));
  return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Evaluation {
  double value;
  bool wellFormed;
  size_t size;
};

Evaluation Evaluate(const test::TestMatcher& m, const Bytes& expression) {
  size_t size = 12345;
  double value = EvaluateExpression(*m.matcher, ByteView(expression.data(), expression.size()), &size);
  return {value, size != 12345, size};
}

TEST(RuleEvaluatorTest, Operators) {
  auto m = test::MatcherFromSource(kContext);
  ASSERT_EQ(m.Match(kData), 0);
  struct Case {
    const char* expression;
    double value;
  };
  const Case cases[] = {
      {"42", 42}, {"-7", -7}, {"true", 1}, {"false", 0}, {"0.5f", 0.5}, {"1e-3", 0.001},
      {"$7", 1}, {"$8", 0}, {"$99", 0},  // no pattern 99
      {"@30", 2.5}, {"@99", 0},           // no rule 99
      {"sum(1, 2, 3.5)", 6.5}, {"sum()", 0},
      {"diff(10, 3, 2)", 5}, {"diff(4)", 4}, {"diff()", 0},
      {"mul(2, 3, 4)", 24}, {"mul()", 1},
      {"div(12, 3, 2)", 2}, {"div(5, 0.00009)", 5}, {"div(5, -0.0001)", -50000}, {"div()", 0},
      {"pow(2, 3, 2)", 64}, {"pow(3)", 3}, {"pow()", 0},
      {"root(64, 2, 3)", 2}, {"root(9, 0)", 9}, {"root()", 0},
      {"and()", 1}, {"and(1, 2)", 1}, {"and(1, 0)", 0}, {"and(0.0001, 1)", 1}, {"and(0.00009, 1)", 0},
      {"and(-0.0001)", 1},
      {"or()", 0}, {"or(0, 0)", 0}, {"or(0, -3)", 1},
      {"not()", 1}, {"not(0)", 1}, {"not(5)", 0}, {"not(0, 1)", 1},  // further operands ignored
      {"xor()", 0}, {"xor(1, 0)", 1}, {"xor(1, 1)", 0}, {"xor(1, 1, 1)", 1},
      {"max()", -1e38}, {"max(-5, 3, 2)", 3}, {"max(-2e38)", -1e38},
      {"min(4, 2)", 2}, {"min(2e38, 3e38)", 1e38},
      {"gt(2, 1)", 1}, {"gt(1, 2)", 0}, {"gt(1, 1)", 0}, {"gt(1)", 1},  // missing B is -1e38
      {"ge(1, 1)", 1}, {"ge(0, 1)", 0},
      {"eq(1, 1.00009)", 1}, {"eq(1, 1.0002)", 0}, {"eq(1)", 0},
      {"le(2, 1)", 0}, {"le(1, 1)", 1}, {"le(-2e38)", 1},
      {"lt(1, 2)", 1}, {"lt(1)", 0}, {"lt(1, 2, 0)", 1},  // the third is ignored
      {"gt()", 0}, {"ge()", 0}, {"eq()", 0}, {"le()", 0}, {"lt()", 0},  // nothing to compare
      {"op 7 (1, 2)", 0}, {"sum(op 7 (1, 2), 5)", 5},  // an unknown opcode consumes its operands
      {"op 4294967293 ($7)", 0},
  };
  for (const Case& c : cases) {
    const Bytes bytes = Compile(c.expression);
    const Evaluation e = Evaluate(m, bytes);
    EXPECT_TRUE(e.wellFormed) << c.expression;
    EXPECT_EQ(e.size, bytes.size()) << c.expression;
    EXPECT_NEAR(e.value, c.value, std::fabs(c.value) * 1e-12) << c.expression;
  }
}

TEST(RuleEvaluatorTest, MalformedNodes) {
  auto m = test::MatcherFromSource(kContext);
  ASSERT_EQ(m.Match(kData), 0);
  using namespace sigformat;
  struct Case {
    const char* name;
    Bytes expression;
    double value;
    bool wellFormed;
    size_t size;
  };
  const Case cases[] = {
      {"empty", {}, 0, false, 0},
      {"three bytes", {0, 0, 0}, 0, false, 0},
      {"integer cut short", {0, 0, 0, 0, 1, 0, 0}, 0, false, 0},
      {"double cut short", Cat({{3, 0, 0, 0}, Bytes(7, 0)}), 0, false, 0},
      {"bool cut short", {1, 0, 0, 0}, 0, false, 0},
      {"operator without count byte", {32, 0, 0, 0}, 0, false, 0},
      {"minimum with count 3", Cat({Op(kOpMin, 3), Int(1), Int(2), Int(3)}), 0, false, 0},
      {"minimum with count 1", Cat({Op(kOpMin, 1), Int(1)}), 0, false, 0},
      // A malformed operand is worth 0 and ends its parent's list where it starts.
      {"sum over a bad minimum", Cat({Op(kOpSum, 3), Int(3), Op(kOpMin, 3), Int(1), Int(2), Int(4)}), 3, true, 13},
      {"not over a bad minimum", Cat({Op(kOpNot, 1), Op(kOpMin, 0)}), 1, true, 5},
      {"gt over a cut operand", Cat({Op(kOpGreater, 2), Int(5), {0, 0}}), 1, true, 13},
      {"count beyond the bytes", Cat({Op(kOpSum, 9), Int(2), Int(3)}), 5, true, 21},
      {"trailing bytes after the root", Cat({Int(4), {9, 9, 9}}), 4, true, 8},
  };
  for (const Case& c : cases) {
    const Evaluation e = Evaluate(m, c.expression);
    EXPECT_EQ(e.wellFormed, c.wellFormed) << c.name;
    if (c.wellFormed) {
      EXPECT_EQ(e.size, c.size) << c.name;
    }
    EXPECT_EQ(e.value, c.value) << c.name;
  }
}

TEST(RuleEvaluatorTest, RuleValuesAreComputedOnceAndReused) {
  auto m = test::MatcherFromSource(R"(
pattern 1 = text "one"
rule 1 counted = sum(@5, @5, @5)
rule 5 = sum($1, 1)
)");
  EXPECT_EQ(m.Match(std::string_view("one!")), 1);
  EXPECT_EQ(m.matcher->value()[0], 6.0);
  EXPECT_EQ(m.matcher->value()[1], 2.0);
}

// A rule whose evaluation is under way is worth 0 where it is referred to,
// and the match still ends.
TEST(RuleEvaluatorTest, SelfReferenceIsWorthZeroWhileUnderWay) {
  struct Case {
    const char* rules;
    int result;
    double value1;
  };
  const Case cases[] = {
      {"rule 1 counted = or(@1, 1)", 1, 1},
      {"rule 1 counted = sum(@1, 2)", 1, 2},
      {"rule 1 counted = not(@1)", 1, 1},
      {"rule 1 counted = @1", 0, 0},
      // 1 refers to 2, which refers back to 1 (under way: 0), so 2 is 3 and 1 is 3;
      // 2 was evaluated inside 1 and is not counted again.
      {"rule 1 counted = @2\nrule 2 counted = sum(@1, 3)", 1, 3},
      {"rule 1 counted = @2\nrule 2 = @3\nrule 3 = sum(@1, @2, 4)", 1, 4},
  };
  for (const Case& c : cases) {
    auto m = test::MatcherFromSource(c.rules);
    EXPECT_EQ(m.Match(std::string_view("x")), c.result) << c.rules;
    EXPECT_EQ(m.matcher->value()[0], c.value1) << c.rules;
    // The same again: no state is left over from the first match.
    EXPECT_EQ(m.Match(std::string_view("x")), c.result) << c.rules;
  }
}

// Nesting as deep as a set's bytes allow is evaluated without recursion.
TEST(RuleEvaluatorTest, DeepNestingAndLongReferenceChains) {
  using namespace sigformat;
  const size_t depth = 200000;
  Bytes nested;
  for (size_t i = 0; i < depth; ++i) {
    Bytes op = Op(kOpNot, 1);
    nested.insert(nested.end(), op.begin(), op.end());
  }
  Bytes leaf = Int(0);
  nested.insert(nested.end(), leaf.begin(), leaf.end());
  auto m = test::MatcherFromSource("rule 1 = 0");
  ASSERT_EQ(m.Match(std::string_view("x")), 0);
  const Evaluation e = Evaluate(m, nested);
  EXPECT_TRUE(e.wellFormed);
  EXPECT_EQ(e.size, nested.size());
  EXPECT_EQ(e.value, depth % 2 == 0 ? 0 : 1);

  std::string chain;
  const int rules = 20000;
  for (int r = 1; r < rules; ++r) chain += "rule " + std::to_string(r) + " = @" + std::to_string(r + 1) + "\n";
  chain += "rule " + std::to_string(rules) + " counted = 7\nrule 0 counted = @1\n";
  auto c = test::MatcherFromSource(chain);
  EXPECT_EQ(c.Match(std::string_view("x")), 1);  // rule 0; the last rule was reached through it
  EXPECT_EQ(c.matcher->value()[0], 7.0);
}

}  // namespace
}  // namespace tk
