// Bridge errors that quote a caller's domain, workflow id or mutation id show its first 200 bytes
// and its length, however long the value.
#include <gtest/gtest.h>

#include <string>

#include "kiv/ffi_common/harness_evolution.hpp"
#include "kiv/ffi_common/permissions.hpp"
#include "kiv/ffi_common/workflow.hpp"
#include "kiv/testing/fake_agent_runner.hpp"
#include "runtime_waiter.hpp"

namespace kiv::ffi_common {
namespace quoted_values_test {

// Compares whole messages, so an error that carried more of the value than the excerpt would fail.
// The count it shows is that of the full value.
TEST(QuotedValues, BridgeErrorsShowABoundedExcerpt) {
  const std::string id(3'000'000, 'v');
  // Two forms: the domain error shows the bare excerpt, the others put it in quotes, and there the
  // closing quote comes before the length note.
  const std::string shown = std::string(200, 'v') + " (first 200 of 3000000 bytes)";
  const std::string quoted = "'" + std::string(200, 'v') + "' (first 200 of 3000000 bytes)";
  const std::string config = R"({"max_retries":3,"retry_backoff_ms":50,"planning_max_replans":1})";
  // The id can be spliced in unescaped because it is nothing but the letter v.
  const std::string mutation =
      R"({"id":")" + id + R"(","rationale":"r","patch":{"max_retries":9},"contract":{"component":"retry_config",)"
      R"("target_failure":"t","predicted_improvement":"p","invariants":[],"falsifying_eval":"f","rollback":"b"}})";
  // Valid JSON with a start stage that isn't in the empty stage list, so it gets as far as
  // verification and fails there.
  const std::string broken_workflow = R"([{"id":")" + id + R"(","name":"w","start":"s","stages":[],"edges":[]}])";
  test_support::CancellableWaiter waiter;
  auto runner = std::make_shared<kiv::testing::FakeAgentRunner>(
      [](const multi::AgentSpec& spec, const std::string&) { return kiv::testing::answer(spec, ""); });

  // The mutation row approves the apply but names another mutation in the decision, and the error
  // then quotes the id it wanted.
  const std::pair<BridgeResult, std::string> cases[] = {
      {permission_request_json(id, std::nullopt),
       R"({"code":"invalid_domain","message":"unknown permission domain: )" + shown + R"("})"},
      {permission_explain_json(id, std::nullopt),
       R"({"code":"invalid_domain","message":"unknown permission domain: )" + shown + R"("})"},
      {evolution_apply_json(config, mutation, R"({"mutation_id":"other"})", true),
       "human-approved apply requires decision_json to be an object whose mutation_id is " + quoted},
      {workflow_chain_json(broken_workflow, std::nullopt, runner, waiter),
       "workflow at index 0 (" + quoted + ") failed static verification: start stage 's' does not exist"},
  };
  for (const auto& [result, message] : cases) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, message);
  }
}

}  // namespace quoted_values_test
}  // namespace kiv::ffi_common
