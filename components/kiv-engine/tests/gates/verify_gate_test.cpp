// The filter that decides which verification issues keep a revised plan from running.

#include "kiv/engine/gates/verify_gate.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/ir/tool_schema.hpp"

namespace kiv::engine {
namespace {

TEST(VerifyGate, BlockingIssuesAreErrorsWithoutAnExemptFragment) {
  struct Case {
    VerificationIssue issue;
    bool blocks;
  };
  const std::vector<Case> cases = {
      {{"a", "error", "duplicate tool call: search (2x)"}, true},
      {{"a", "error", "state dependency 'k' not available at this point"}, false},
      {{"a", "error", "repeated identical tool call: search (3x) — likely loop"}, false},
      {{"a", "error", "precondition will fail: k eq 1"}, false},
      {{"a", "error", "prefix precondition will fail suffix"}, false},
      {{"a", "error", "Precondition Will Fail: k"}, true},
      {{"a", "warning", "duplicate tool call: search (2x)"}, false},
      {{"a", "Error", "duplicate tool call: search (2x)"}, false},
      {{"a", "error", ""}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_blocking_issue(c.issue), c.blocks) << c.issue.severity << ": " << c.issue.message;
  }
}

class RecordingVerifier final : public PlanVerifier {
 public:
  explicit RecordingVerifier(VerificationReport report) : report_(std::move(report)) {}
  VerificationReport verify_plan(const ir::ActionProposal&, const state::ValueSnapshot& state,
                                 const ToolRegistry* registry,
                                 std::uint64_t max_actions) const override {
    saw_registry = registry != nullptr;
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
  VerificationReport report_;
};

TEST(VerifyGate, AVerifiersOwnCodeDecidesOverItsTexts) {
  struct Case {
    VerificationIssue issue;
    IssueCode code;
    bool blocks;
  };
  const std::vector<Case> cases = {
      // The message happens to contain an exempt fragment, but the verifier calls it an error.
      {{"a", "error", "precondition will fail: quoted by the user", IssueCode::error},
       IssueCode::error, true},
      {{"a", "error", "a loop", IssueCode::repeated_tool_call}, IssueCode::repeated_tool_call, false},
      {{"a", "error", "k unavailable", IssueCode::not_yet_available}, IssueCode::not_yet_available,
       false},
      {{"a", "warning", "soft", IssueCode::warning}, IssueCode::warning, false},
      // Without a code it is read from the texts.
      {{"a", "error", "x precondition will fail"}, IssueCode::precondition_will_fail, false},
      {{"a", "warning", "x"}, IssueCode::warning, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(issue_code(c.issue), c.code) << c.issue.message;
    EXPECT_EQ(is_blocking_issue(c.issue), c.blocks) << c.issue.message;
  }
}

TEST(VerifyGate, KeepsBlockingIssuesInTheVerifiersOrder) {
  RecordingVerifier verifier(VerificationReport{
      false,
      {{"b", "error", "second: unknown tool 'x'"},
       {"a", "error", "state dependency 'k' not available at this point"},
       {"a", "warning", "excessive actions"},
       {"c", "error", "duplicate tool call: y (2x)"}}});
  const state::ValueSnapshot state{{"k", json::Value(1)}};
  ToolRegistry registry;

  const auto blocking =
      blocking_verification_errors(verifier, ir::ActionProposal{}, state, registry, 100);

  EXPECT_EQ(blocking, (std::vector<VerificationIssue>{{"b", "error", "second: unknown tool 'x'"},
                                                      {"c", "error", "duplicate tool call: y (2x)"}}));
  EXPECT_FALSE(verifier.saw_registry);  // an empty registry turns the tool checks off
  EXPECT_EQ(verifier.saw_state, state);
  EXPECT_EQ(verifier.saw_limit, 100u);

  registry.insert(ir::tool_schema_named("search"));
  blocking_verification_errors(verifier, ir::ActionProposal{}, state, registry, 100);
  EXPECT_TRUE(verifier.saw_registry);
}

TEST(VerifyGate, InvalidReportWithOnlyExemptErrorsBlocksNothing) {
  RecordingVerifier exempt(VerificationReport{
      false, {{"a", "error", "precondition will fail: k"}, {"b", "warning", "w"}}});
  EXPECT_TRUE(blocking_verification_errors(exempt, ir::ActionProposal{}, {}, ToolRegistry{}, 100)
                  .empty());
  RecordingVerifier valid(VerificationReport{true, {{"a", "warning", "w"}}});
  EXPECT_TRUE(
      blocking_verification_errors(valid, ir::ActionProposal{}, {}, ToolRegistry{}, 100).empty());
}

}  // namespace
}  // namespace kiv::engine
