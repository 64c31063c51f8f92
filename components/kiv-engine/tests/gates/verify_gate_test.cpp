// The filter that decides which verification issues keep a revised plan from running.

#include "kiv/engine/gates/verify_gate.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/ir/tool_schema.hpp"

namespace kiv::engine {
namespace verify_gate_test {

TEST(VerifyGate, OnlyIssuesOfCodeErrorBlock) {
  struct Case {
    VerificationIssue issue;
    bool blocks;
  };
  // Exempt rows also carry the severity text "error", so that field cannot decide either. An empty
  // message with the error code still blocks.
  const std::vector<Case> cases = {
      {{"a", "error", "duplicate tool call: search (2x)", IssueCode::error}, true},
      {{"a", "error", "", IssueCode::error}, true},
      // The code decides, whatever the message says.
      {{"a", "error", "precondition will fail: quoted by the user", IssueCode::error}, true},
      {{"a", "error", "a loop", IssueCode::repeated_tool_call}, false},
      {{"a", "error", "k unavailable", IssueCode::not_yet_available}, false},
      {{"a", "error", "x", IssueCode::precondition_will_fail}, false},
      {{"a", "warning", "soft", IssueCode::warning}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_blocking_issue(c.issue), c.blocks) << c.issue.message;
  }
}

// Stands in for the real verifier: it returns the report it was given and notes the arguments, so
// a test can check both the filtering and what the gate passes on. The noted values are mutable
// because the interface methods are const.
class RecordingVerifier final : public PlanVerifier {
 public:
  explicit RecordingVerifier(VerificationResult report) : report_(std::move(report)) {}
  VerificationResult verify_plan(const ir::ActionProposal&, const state::ValueSnapshot& state,
                                 const ToolRegistry* registry,
                                 std::uint64_t max_actions) const override {
    // Keeps whether a registry was passed, not the pointer, so nothing here depends on how long
    // the registry lives.
    saw_registry = registry != nullptr;
    // Takes a copy, so the comparison after the call does not depend on the argument still
    // existing.
    saw_state = state;
    saw_limit = max_actions;
    return report_;
  }
  TransactionReport check_transaction_conflicts(const ir::ActionProposal&,
                                                const state::VersionMap&,
                                                const state::ValueSnapshot&) const override {
    return {};
  }

  mutable bool saw_registry = false;
  mutable state::ValueSnapshot saw_state;
  mutable std::uint64_t saw_limit = 0;

 private:
  VerificationResult report_;
};

TEST(VerifyGate, KeepsBlockingIssuesInTheVerifiersOrder) {
  // Blocking and exempt issues alternate, and the ids are not in alphabetical order. The expected
  // result "b", "c" therefore shows that the filter drops the middle two without sorting or
  // regrouping the rest.
  RecordingVerifier verifier(VerificationResult{
      false,
      {{"b", "error", "second: unknown tool 'x'", IssueCode::error},
       {"a", "error", "state dependency 'k' not available at this point",
        IssueCode::not_yet_available},
       {"a", "warning", "excessive actions", IssueCode::warning},
       {"c", "error", "duplicate tool call: y (2x)", IssueCode::error}}});
  const state::ValueSnapshot state{{"k", json::Value(1)}};
  ToolRegistry registry;

  const auto blocking =
      blocking_verification_errors(verifier, ir::ActionProposal{}, state, registry, 100);

  EXPECT_EQ(blocking, (std::vector<VerificationIssue>{
                          {"b", "error", "second: unknown tool 'x'", IssueCode::error},
                          {"c", "error", "duplicate tool call: y (2x)", IssueCode::error}}));
  EXPECT_FALSE(verifier.saw_registry);  // an empty registry turns the tool checks off
  EXPECT_EQ(verifier.saw_state, state);
  EXPECT_EQ(verifier.saw_limit, 100u);

  // One registered tool is enough for the gate to pass the registry on instead of a null pointer.
  // The result of the next call is not needed, just what the verifier saw.
  registry.insert(ir::tool_schema_named("search"));
  blocking_verification_errors(verifier, ir::ActionProposal{}, state, registry, 100);
  EXPECT_TRUE(verifier.saw_registry);
}

TEST(VerifyGate, InvalidReportWithOnlyExemptErrorsBlocksNothing) {
  // The report is marked invalid, but the gate must look at the single issues: none has the error
  // code, so the plan may run.
  RecordingVerifier exempt(VerificationResult{
      false, {{"a", "error", "precondition will fail: k", IssueCode::precondition_will_fail},
              {"b", "warning", "w", IssueCode::warning}}});
  EXPECT_TRUE(blocking_verification_errors(exempt, ir::ActionProposal{}, {}, ToolRegistry{}, 100)
                  .empty());
  // The counterpart with a report marked valid; its warning does not block either.
  RecordingVerifier valid(VerificationResult{true, {{"a", "warning", "w", IssueCode::warning}}});
  EXPECT_TRUE(
      blocking_verification_errors(valid, ir::ActionProposal{}, {}, ToolRegistry{}, 100).empty());
}

}  // namespace
}  // namespace kiv::engine
