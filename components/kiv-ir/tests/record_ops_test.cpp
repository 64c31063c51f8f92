/*
 * Checks the helper functions that work on plan and result records: which state keys an action
 * reads and writes, whether a proposal succeeded as a whole, and how a give-up outcome is built
 * and extended with evidence. Actions are decoded from JSON so that a row spells out only the
 * members it is about, while results and outcomes are built directly in code.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/ir/plan.hpp"
#include "kiv/ir/result.hpp"
#include "kiv/json/timestamp.hpp"

namespace kiv::ir {
namespace record_ops_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using kiv::json::Value;
using Keys = std::vector<std::string>;

// Members left out of the text take their decoding defaults, so the unlisted key sets are empty.
Action parse_action(const char* text) { return kiv::json::read<Action>(text); }

// Keys are compared as ordered lists, not as sets. The explicit read_set or write_set is copied as
// it stands, and other sources append a key only if it is not yet in the list: from read_set a, a
// and dependencies a, b the result is a, a, b.
TEST(ReadWriteKeys, Table) {
  struct Case {
    const char* action;
    Keys reads;
    Keys writes;
  };
  const Case cases[] = {
      // read_set duplicates stay; later sources add only new keys.
      {R"({"type":"tool_call","read_set":["a","a"],"state_dependencies":["a","b"]})", {"a", "a", "b"}, {}},
      {R"({"type":"state_read","parameters":{"key":"x"}})", {"x"}, {}},
      {R"({"type":"state_write","parameters":{"key":"x"},"write_set":["x"]})", {}, {"x"}},
      {R"({"type":"state_write","parameters":{"key":"x"},"write_set":["w","w"]})", {}, {"w", "w", "x"}},
      // A tool call's "key" parameter is not a state key.
      {R"({"type":"tool_call","parameters":{"key":"x"}})", {}, {}},
      // An assumption key already listed is not repeated.
      {R"({"type":"tool_call","state_dependencies":["s"],"assumptions":[{"key":"s"},{"key":"t"}]})", {"s", "t"}, {}},
      // Order: read_set, state_dependencies, assumptions, then the parameter.
      {R"({"type":"state_read","parameters":{"key":"p"},"assumptions":[{"key":"c"}],"state_dependencies":["b"],"read_set":["a"]})",
       {"a", "b", "c", "p"}, {}},
      // A "key" that is not a string is ignored.
      {R"({"type":"state_read","parameters":{"key":5}})", {}, {}},
      {R"({"type":"state_write","parameters":{"key":null}})", {}, {}},
      // Expected effects are writes only; dependencies and assumptions are reads only.
      {R"({"type":"assertion","expected_effects":{"e":1},"state_dependencies":["d"],"assumptions":[{"key":"a"}]})",
       {"d", "a"}, {"e"}},
      {R"({"type":"state_write","parameters":{"key":"e"},"expected_effects":{"e":1},"write_set":["w"]})", {}, {"w", "e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    const Action a = parse_action(c.action);
    EXPECT_EQ(read_keys(a), c.reads);
    EXPECT_EQ(write_keys(a), c.writes);
  }
}

// The order among effect keys is left open; only the write_set key has a fixed place, at the
// front. The key b occurs in both sources and is listed once, so there are 3 keys and not 4.
TEST(WriteKeys, EffectKeysComeAfterTheWriteSetInAnyOrder) {
  const Action a = parse_action(R"({"type":"tool_call","write_set":["b"],"expected_effects":{"c":1,"a":2,"b":3}})");
  const Keys keys = write_keys(a);
  // Stops the test here on a wrong size, so that indexing the first key cannot run past the end.
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], "b");
  EXPECT_THAT(keys, UnorderedElementsAre("a", "b", "c"));
}

ActionResult result_with(ActionStatus status) {
  ActionResult r;
  r.action_id = "a";
  r.status = status;
  return r;
}

// A proposal without results counts as succeeded. A single result with another status, including
// skipped, makes the answer false wherever it stands in the list.
TEST(AllActionsSucceeded, Table) {
  using S = ActionStatus;
  struct Case {
    std::vector<S> statuses;
    bool expected;
  };
  const Case cases[] = {
      {{}, true},
      {{S::succeeded}, true},
      {{S::succeeded, S::succeeded}, true},
      {{S::skipped}, false},
      {{S::succeeded, S::failed}, false},
      {{S::rejected, S::succeeded}, false},
      {{S::proposed}, false},
      {{S::validated}, false},
      {{S::executing}, false},
  };
  for (const auto& c : cases) {
    ProposalResult pr;
    pr.proposal_id = "p";
    for (const S s : c.statuses) pr.results.push_back(result_with(s));
    // On failure the proposal is printed as JSON, which shows the statuses of the row.
    EXPECT_EQ(all_actions_succeeded(pr), c.expected) << kiv::json::write(pr);
  }
}

// The summary is used twice, as the outcome's summary and as the text of its one piece of
// evidence. An empty summary still produces that evidence.
TEST(GiveUpOutcome, BuildsOneSelfAssessment) {
  for (const std::string summary : {"budget exhausted", ""}) {
    const auto before = kiv::json::now();
    const AgentOutcome o = give_up_outcome(summary);
    EXPECT_EQ(o.status, OutcomeStatus::give_up);
    EXPECT_EQ(o.summary, summary);
    ASSERT_EQ(o.evidence.size(), 1u);
    // The outer parentheses keep the preprocessor from splitting the braced list at its commas
    // into extra macro arguments.
    EXPECT_EQ(o.evidence[0], (Evidence{EvidenceKind::self_assessment, summary, std::nullopt}));
    EXPECT_EQ(o.metrics, OutcomeMetrics{});
    EXPECT_GE(o.timestamp, before);
    EXPECT_LE(o.timestamp, kiv::json::now());
  }
}

TEST(WithEvidence, AppendsAndKeepsTheRest) {
  const AgentOutcome base = give_up_outcome("stop");
  const Evidence first{EvidenceKind::tool_result, "one", Value(1)};
  const Evidence second{EvidenceKind::evaluator, "two", std::nullopt};
  // The inner call's result feeds the outer one, so the evidence ends up in call order behind the
  // self-assessment that the base already has: 1 + 2 = 3 entries.
  const AgentOutcome o = with_evidence(with_evidence(base, first), second);
  ASSERT_EQ(o.evidence.size(), 3u);
  EXPECT_EQ(o.evidence[0].kind, EvidenceKind::self_assessment);
  EXPECT_EQ(o.evidence[1], first);
  EXPECT_EQ(o.evidence[2], second);
  EXPECT_EQ(o.status, base.status);
  EXPECT_EQ(o.summary, base.summary);
  EXPECT_EQ(o.metrics, base.metrics);
  // Adding evidence keeps the base's time and does not read the clock again.
  EXPECT_EQ(o.timestamp, base.timestamp);
}

}  // namespace
}  // namespace kiv::ir
