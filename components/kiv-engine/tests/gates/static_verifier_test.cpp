// The static verifier's transaction analysis over the shared state's versions and values.

#include "kiv/engine/gates/static_verifier.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/json/codec.hpp"

namespace kiv::engine {
namespace {

ir::ActionProposal plan(const char* actions) {
  return kiv::json::read<ir::ActionProposal>(std::string(R"({"id":"p","actions":)") + actions + "}");
}

TEST(StaticVerifier, TransactionConflictsComeFromTheAnalysis) {
  const auto verifier = static_plan_verifier();
  const ir::ActionProposal proposal = plan(R"([
    {"id":"a","type":"tool_call","write_set":["k"],"assumptions":[{"key":"v","read_version":2,"expected_value":1}]},
    {"id":"b","type":"tool_call","write_set":["k"]}])");

  state::VersionMap versions{{"v", 2}};
  state::ValueSnapshot values{{"v", kiv::json::Value(1.0)}};
  TransactionReport report = verifier->check_transaction_conflicts(proposal, versions, values);
  ASSERT_EQ(report.conflicts.size(), 1U);
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.conflicts[0].kind, ConflictKind::write_write);
  EXPECT_EQ(report.conflicts[0].key, "k");
  EXPECT_EQ(report.conflicts[0].actions, (std::vector<std::string>{"a", "b"}));

  values["v"] = kiv::json::Value(2);
  report = verifier->check_transaction_conflicts(proposal, versions, values);
  ASSERT_EQ(report.conflicts.size(), 2U);
  EXPECT_EQ(report.conflicts[1].kind, ConflictKind::stale_assumption);
  EXPECT_EQ(report.conflicts[1].explanation,
            "action 'a' assumes 'v' == 1 but the shared state holds 2 \u2014 belief divergence");

  const TransactionReport clean = verifier->check_transaction_conflicts(plan("[]"), {}, {});
  EXPECT_TRUE(clean.ok);
  EXPECT_TRUE(clean.conflicts.empty());
}

}  // namespace
}  // namespace kiv::engine
