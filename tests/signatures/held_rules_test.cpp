// Which rules a match counted: the positions behind MatchSignatures' count,
// as `sig match` names them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signatures/signature_matcher.h"
#include "tests/support/signature_sets.h"

namespace tk {
namespace {

// Rule 3 refers to rule 1, so when rule 3 comes first it evaluates rule 1,
// which is then not counted again; rule 2 is not counted at all.
constexpr const char* kSource = R"(
pattern 1 = text "alpha"
pattern 2 = text "beta"
rule 1 first counted = $1
rule 2 uncounted = $2
rule 4 second counted = $2
rule 5 both counted = and($1, $2)
)";

constexpr const char* kReferencingSource = R"(
pattern 1 = text "alpha"
rule 1 referred counted = $1
rule 0 referring counted = @1
)";

struct HeldCase {
  const char* source;
  std::string data;
  std::vector<uint32_t> heldIds;
};

TEST(HeldRulesTest, NamesTheRulesTheCountCounts) {
  const HeldCase cases[] = {
      {kSource, "nothing here", {}},
      {kSource, "alpha only", {1}},
      {kSource, "beta only", {4}},
      {kSource, "alpha and beta.", {1, 4, 5}},
      // The referred rule is evaluated through the reference and not counted.
      {kReferencingSource, "alpha.", {0}},
  };
  for (const HeldCase& c : cases) {
    test::TestMatcher m = test::MatcherFromSource(c.source);
    const int count = m.Match(c.data);
    std::vector<uint32_t> ids;
    for (uint32_t position : m.matcher->heldRules()) ids.push_back(m.set->rules()[position].id);
    EXPECT_EQ(ids, c.heldIds) << c.data;
    EXPECT_EQ(count, static_cast<int>(ids.size())) << c.data;
  }
}

TEST(HeldRulesTest, EachMatchStartsAfresh) {
  test::TestMatcher m = test::MatcherFromSource(kSource);
  m.Match(std::string("alpha and beta."));
  m.Match(std::string("beta."));
  ASSERT_EQ(m.matcher->heldRules().size(), 1u);
  EXPECT_EQ(m.set->rules()[m.matcher->heldRules()[0]].id, 4u);
}

}  // namespace
}  // namespace tk
