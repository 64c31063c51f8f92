// The static verifier's transaction analysis over the shared state's versions and values.

#include "kiv/engine/gates/static_verifier.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/ir/tool_schema.hpp"
#include "kiv/json/codec.hpp"

namespace kiv::engine {
namespace static_verifier_test {

// The argument must be a complete JSON array, brackets included, since it is pasted in as the
// value of "actions". Building the std::string first is what makes `+` work on the two literals.
ir::ActionProposal plan(const char* actions) {
  return kiv::json::read<ir::ActionProposal>(std::string(R"({"id":"p","actions":)") + actions + "}");
}

TEST(StaticVerifier, TransactionConflictsComeFromTheAnalysis) {
  const auto verifier = static_plan_verifier();
  // Both actions write "k" with no dependency between them, which is the write-write conflict. The
  // assumption of "a" on "v" is separate and is switched from true to false below.
  const ir::ActionProposal proposal = plan(R"([
    {"id":"a","type":"tool_call","write_set":["k"],"assumptions":[{"key":"v","read_version":2,"expected_value":1}]},
    {"id":"b","type":"tool_call","write_set":["k"]}])");

  state::VersionMap versions{{"v", 2}};
  // The state holds 1.0 and the plan expects 1. They must compare equal as numbers, otherwise a
  // second conflict would be reported here.
  state::ValueSnapshot values{{"v", kiv::json::Value(1.0)}};
  TransactionReport report = verifier->check_transaction_conflicts(proposal, versions, values);
  ASSERT_EQ(report.conflicts.size(), 1U);
  EXPECT_FALSE(report.consistent);
  EXPECT_EQ(report.conflicts[0].kind, ConflictKind::write_write);
  EXPECT_EQ(report.conflicts[0].key, "k");
  EXPECT_EQ(report.conflicts[0].actions, (std::vector<std::string>{"a", "b"}));

  // The version stays at 2, matching the assumed read version, so the new conflict can come from
  // the value alone.
  values["v"] = kiv::json::Value(2);
  report = verifier->check_transaction_conflicts(proposal, versions, values);
  // The write-write conflict is still reported first and the stale assumption is added after it.
  ASSERT_EQ(report.conflicts.size(), 2U);
  EXPECT_EQ(report.conflicts[1].kind, ConflictKind::stale_assumption);
  EXPECT_EQ(report.conflicts[1].explanation,
            "action 'a' assumes 'v' == 1 but the shared state holds 2 \u2014 belief divergence");

  const TransactionReport clean = verifier->check_transaction_conflicts(plan("[]"), {}, {});
  EXPECT_TRUE(clean.consistent);
  EXPECT_TRUE(clean.conflicts.empty());
}

// The verifier's own issues block exactly where they should: an unregistered tool does, a state
// dependency the simulation cannot see and a failing precondition do not.
TEST(StaticVerifier, ItsIssuesBlockByTheirKind) {
  const auto verifier = static_plan_verifier();
  ToolRegistry registry;
  // With one tool registered the tool checks are active, so an unknown name can be reported.
  registry.insert(ir::tool_schema_named("known"));
  // Joins action id and message so that one comparison checks both. The state passed in is empty,
  // so "k" does not exist for any plan here.
  const auto blocking = [&](const char* actions) {
    std::vector<std::string> messages;
    for (const auto& issue :
         blocking_verification_errors(*verifier, plan(actions), {}, registry, 100)) {
      messages.push_back(issue.action_id + ": " + issue.message);
    }
    return messages;
  };
  // "r" depends on a key that is absent and "a" requires it to exist, yet neither blocks. "t" uses
  // the registered tool and raises nothing that blocks.
  EXPECT_EQ(blocking(R"([{"id":"r","type":"state_read","state_dependencies":["k"]},
                         {"id":"a","type":"assertion","preconditions":[{"key":"k","operator":"exists"}]},
                         {"id":"t","type":"tool_call","tool":"known"}])"),
            std::vector<std::string>{});
  // The tool name puts the wording of an exempt issue into the message of a blocking one.
  // Filtering by message text would let this plan through, so the filter has to go by the issue
  // code.
  EXPECT_EQ(blocking(R"([{"id":"t","type":"tool_call","tool":"precondition will fail"}])"),
            std::vector<std::string>{"t: tool 'precondition will fail' is not registered"})
      << "a message that holds an exempt phrase still blocks";
}

}  // namespace
}  // namespace kiv::engine
