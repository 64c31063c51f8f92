/*
 * Checks how a plan's actions are ordered by their key dependencies and which unordered or
 * outdated pairs are reported as conflicts. Plans and states are written as JSON text and parsed
 * by the helpers in test_plans.hpp, so a case reads like real input. The ancestor sets are tested
 * first, since an action that is an ancestor of another counts as ordered before it. The later
 * tests run the conflict check on whole plans and compare kinds, keys, action order and exact
 * wording.
 */
#include "kiv/verify/transaction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "test_plans.hpp"

namespace kiv::verify {
namespace transaction_test {

// kind:key:actions per conflict; pair steps are sorted within a pair, since
// the keys of one step come in no fixed order.
std::vector<std::string> summary(const TransactionReport& report) {
  std::vector<std::string> out;
  for (const TransactionConflict& c : report.conflicts) {
    // The kind is written as JSON, so its quotes stay in the line and the expected strings carry
    // them: "write_write" in quotes, then :k:a,b, with a comma after every id.
    std::string line = kiv::json::write(c.kind) + ":" + c.key + ":";
    for (const std::string& id : c.actions) line += id + ",";
    out.push_back(line);
  }
  return out;
}

TEST(AncestorSets, TransitiveClosureOfKeyDependencies) {
  // Sets are indexed by position in the plan. b needs x, written by a, giving {0}; c needs y, an
  // effect of b, and so inherits a as well, giving {0, 1}; d names no key and has no ancestors.
  const auto sets = compute_ancestor_sets(test::plan(R"([
    {"id":"a","type":"state_write","parameters":{"key":"x","value":1}},
    {"id":"b","type":"tool_call","state_dependencies":["x"],"expected_effects":{"y":1}},
    {"id":"c","type":"tool_call","state_dependencies":["y"]},
    {"id":"d","type":"tool_call"}])").actions);
  ASSERT_EQ(sets.size(), 4U);
  EXPECT_TRUE(sets[0].positions().empty());
  EXPECT_EQ(sets[1].positions(), (std::vector<std::size_t>{0}));
  EXPECT_EQ(sets[2].positions(), (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(sets[3].positions().empty());

  // Beyond one machine word.
  std::string chain = "[";
  // Action i produces key k{i} and depends on k{i-1}, so each one has all earlier actions as
  // ancestors. With 130 actions the last position, 129, lies past two 64-bit words.
  for (int i = 0; i < 130; ++i) {
    if (i > 0) chain += ",";
    chain += R"({"id":"a)" + std::to_string(i) + R"(","type":"tool_call","expected_effects":{"k)" +
             std::to_string(i) + R"(":1})" + (i > 0 ? R"(,"state_dependencies":["k)" + std::to_string(i - 1) + "\"]"
                                                   : std::string()) +
             "}";
  }
  chain += "]";
  const auto long_sets = compute_ancestor_sets(test::plan(chain).actions);
  EXPECT_EQ(long_sets[129].size(), 129U);
  EXPECT_TRUE(long_sets[129].contains(0));
  EXPECT_TRUE(long_sets[129].contains(128));
  // Ancestry runs backwards only: the successor at 129 must not show up in the set of 128.
  EXPECT_FALSE(long_sets[128].contains(129));
}

TEST(TransactionCheck, PairConflicts) {
  struct Case {
    const char* name;
    const char* actions;
    std::vector<std::string> conflicts;
  };
  // Expected effects decide who wrote a key last, while a write_set entry does not. So b with
  // write_set k still depends on a and is ordered, but b with k among its expected effects is its
  // own last writer, gets no edge to a, and collides with it both as writer and as reader.
  // Read-write pairs name the reader first.
  const std::vector<Case> cases = {
      {"no actions", "[]", {}},
      {"state writes of one key are ordered",
       R"([{"id":"a","type":"state_write","parameters":{"key":"k","value":1}},
           {"id":"b","type":"state_write","parameters":{"key":"k","value":2}}])",
       {}},
      {"expected effects and write sets collide",
       R"([{"id":"a","type":"tool_call","expected_effects":{"k":1}},{"id":"b","type":"tool_call","write_set":["k"]}])",
       {"\"write_write\":k:a,b,"}},
      {"a dependency on the last writer orders them",
       R"([{"id":"a","type":"tool_call","expected_effects":{"k":1}},
           {"id":"b","type":"tool_call","state_dependencies":["k"],"write_set":["k"]}])",
       {}},
      {"a dependency whose last writer is the dependant orders nothing",
       R"([{"id":"a","type":"tool_call","expected_effects":{"k":1}},
           {"id":"b","type":"tool_call","state_dependencies":["k"],"expected_effects":{"k":2}}])",
       {"\"write_write\":k:a,b,", "\"read_write\":k:b,a,"}},
      {"reads on both sides",
       R"([{"id":"a","type":"state_read","parameters":{"key":"k"},"write_set":["m"]},
           {"id":"b","type":"tool_call","read_set":["m"],"write_set":["k"]}])",
       {"\"read_write\":k:a,b,", "\"read_write\":m:b,a,"}},
  };
  for (const Case& c : cases) {
    // The vectors are compared in order, so the sequence of conflicts is checked too. These plans
    // declare no assumptions, hence the empty versions and the null state.
    EXPECT_EQ(summary(check_transaction_conflicts(test::plan(c.actions), {}, nullptr)), c.conflicts) << c.name;
  }
}

TEST(TransactionCheck, ExplanationsAndResolutions) {
  const TransactionReport report = check_transaction_conflicts(
      test::plan(R"([{"id":"a","type":"tool_call","expected_effects":{"k":1}},
                     {"id":"b","type":"tool_call","read_set":["k"]}])"),
      {}, nullptr);
  // Stops the test here on a wrong count, before conflicts[0] is indexed further down.
  ASSERT_EQ(report.conflicts.size(), 1U);
  EXPECT_FALSE(report.consistent);
  // Compares the full JSON text, so member order, the em dash and the reader-first action list (b
  // before a, although a comes first in the plan) are all part of the expectation.
  EXPECT_EQ(kiv::json::write(report),
            R"({"consistent":false,"conflicts":[{"kind":"read_write","key":"k","actions":["b","a"],"explanation":"action 'b' reads 'k' while 'a' writes it, unordered — the read may observe the pre- or post-write value","resolution":"sequence the reader after the writer (add 'k' to 'b'.state_dependencies) if the fresh value is intended, or before it if the prior value is"}]})");
  const TransactionReport ww = check_transaction_conflicts(
      test::plan(R"([{"id":"a","type":"tool_call","write_set":["k"]},{"id":"b","type":"tool_call","write_set":["k"]}])"),
      {}, nullptr);
  ASSERT_EQ(ww.conflicts.size(), 1U);
  EXPECT_EQ(ww.conflicts[0].explanation,
            "actions 'a' and 'b' both write 'k' with no ordering dependency — last-writer-wins is nondeterministic");
  EXPECT_EQ(ww.conflicts[0].resolution,
            "declare an ordering (add the writer's key to the other action's state_dependencies), split into distinct "
            "keys, or define a semantic merge for this key");
}

TEST(TransactionCheck, StaleAssumptions) {
  struct Case {
    const char* name;
    const char* assumption;
    const char* versions;
    // nullopt means no state is passed at all, which skips the value check; "{}" is a state
    // without the key, which counts as absent and contradicts an expected value.
    std::optional<const char*> state;
    std::vector<std::string> explanations;
  };
  // In "moved on" both the version (3 against 4) and the value (5 against 6) differ, yet only the
  // version is reported. Numbers at the top level compare by value, so 5 matches 5.0, whereas [1]
  // and [1.0] differ.
  const std::vector<Case> cases = {
      {"no versions", R"({"key":"k","read_version":3})", "{}", std::nullopt,
       {"action 'a' planned against 'k' at version 3 but the shared state is now at absent — the plan is based on a "
        "stale read"}},
      {"moved on", R"({"key":"k","read_version":3,"expected_value":5})", R"({"k":4})", R"({"k":6})",
       {"action 'a' planned against 'k' at version 3 but the shared state is now at 4 — the plan is based on a stale "
        "read"}},
      {"current version and 5 equals 5.0", R"({"key":"k","read_version":3,"expected_value":5})", R"({"k":3})",
       R"({"k":5.0})", {}},
      {"nested numbers compare exactly", R"({"key":"k","expected_value":[1]})", "{}", R"({"k":[1.0]})",
       {"action 'a' assumes 'k' == [1] but the shared state holds [1.0] — belief divergence"}},
      {"value absent from the state", R"({"key":"k","expected_value":"v"})", "{}", "{}",
       {"action 'a' assumes 'k' == \"v\" but the shared state holds absent — belief divergence"}},
      {"no state, no value check", R"({"key":"k","expected_value":5})", "{}", std::nullopt, {}},
      {"null assumes nothing", R"({"key":"k","expected_value":null})", "{}", "{}", {}},
  };
  for (const Case& c : cases) {
    const ir::ActionProposal proposal =
        test::plan(std::string(R"([{"id":"a","type":"tool_call","assumptions":[)") + c.assumption + "]}]");
    const auto versions = kiv::json::read<VersionsMap>(c.versions);
    std::optional<StateMap> state;
    if (c.state) state = test::state(*c.state);
    // The pointer refers to the local optional, which outlives the call.
    const TransactionReport report = check_transaction_conflicts(proposal, versions, state ? &*state : nullptr);
    std::vector<std::string> explanations;
    for (const TransactionConflict& conflict : report.conflicts) {
      EXPECT_EQ(conflict.kind, ConflictKind::stale_assumption);
      EXPECT_EQ(conflict.actions, std::vector<std::string>{"a"});
      explanations.push_back(conflict.explanation);
    }
    EXPECT_EQ(explanations, c.explanations) << c.name;
    // A report is consistent exactly when it lists no conflict.
    EXPECT_EQ(report.consistent, c.explanations.empty());
  }
}

TEST(TransactionCheck, PredictedWriteKeysWidenWriteSets) {
  const ir::ActionProposal proposal =
      test::plan(R"([{"id":"a","type":"tool_call"},{"id":"b","type":"tool_call","write_set":["k"]}])");
  EXPECT_TRUE(check_transaction_conflicts_with_predictions(proposal, {}, {}, nullptr).consistent);
  // A prediction for an id that no action has changes nothing.
  EXPECT_TRUE(check_transaction_conflicts_with_predictions(proposal, {{"ghost", {"k"}}}, {}, nullptr).consistent);
  // The predicted key k joins the writes of a, which declares none itself, and so meets the
  // write_set of b. Naming k twice still yields a single conflict.
  const TransactionReport widened =
      check_transaction_conflicts_with_predictions(proposal, {{"a", {"k", "k"}}}, {}, nullptr);
  EXPECT_EQ(summary(widened), std::vector<std::string>{"\"write_write\":k:a,b,"});
  // The proposal itself is untouched.
  EXPECT_TRUE(proposal.actions[0].write_set.empty());
}

}  // namespace
}  // namespace kiv::verify
