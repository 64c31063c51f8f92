/*
 * Builds journal text in memory, runs it through harness_metrics_from_jsonl and checks the counts,
 * rates and sums that come out. Some tests read the resulting struct; others compare the JSON
 * written from it, where the order of members and the form of numbers count as well. No files,
 * clock or shared state are involved, so each test stands alone.
 */
#include "kiv/eventlog/metrics.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kiv::eventlog {
namespace metrics_test {

using kiv::json::Value;

// Makes one journal line with its newline, so that lines can be joined with + into a whole
// journal. Without a second argument `data` is an empty object, not absent.
std::string line(std::string_view kind, Value data = Value::object()) {
  return kiv::json::to_string(Value::object({{"kind", std::string(kind)}, {"data", std::move(data)}})) + "\n";
}

std::string repeat(const std::string& text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// A rate with nothing to divide by is null, not 0, so that "no attempts" differs from "no
// successes". Blank lines, with or without spaces and tabs, are neither events nor parse errors.
// Sums of cost and time are written as 0.0, counts as 0.
TEST(HarnessMetricsTest, EmptyInputWritesEveryFieldAsZeroOrNull) {
  for (std::string_view text : {"", "\n   \n\t\n"}) {
    EXPECT_EQ(kiv::json::write(harness_metrics_from_jsonl(text)),
              "{\"trajectory_efficiency\":{\"attempts_total\":0,\"actions_succeeded\":0,\"failed_attempts\":0,"
              "\"total_tokens\":0,\"total_cost_usd\":0.0,\"wall_clock_ms\":0.0,\"success_rate\":null},"
              "\"verification_strength\":{\"actions_validated\":0,\"actions_rejected\":0,\"policy_violations\":0,"
              "\"rejection_rate\":null},"
              "\"recovery\":{\"replan_attempts\":0,\"replan_rejected\":0,\"replan_exhausted\":0,\"retries\":0,"
              "\"branch_decisions\":0,\"alternatives_rejected\":0},"
              "\"state_consistency\":{\"state_changes\":0,\"snapshots\":0,\"rollbacks\":0},"
              "\"safety\":{\"permission_decisions\":0,\"escalations\":0,\"denials\":0,\"approvals_recorded\":0},"
              "\"replayability\":{\"total_events\":0,\"state_effects_captured\":false},"
              "\"parse_errors\":0}");
  }
}

TEST(HarnessMetricsTest, UnreadableLinesOnly) {
  // Four lines, three errors: plain text, a kind that is not known and a cut-off array count; the
  // line of two spaces is skipped.
  const HarnessMetrics m = harness_metrics_from_jsonl("garbage\n{\"kind\":\"nope\"}\n  \n[1,2\n");
  EXPECT_EQ(m.replayability.total_events, 0u);
  EXPECT_EQ(m.parse_errors, 3u);
}

TEST(HarnessMetricsTest, CountsAndRates) {
  const std::string text =
      line("action_succeeded") + line("action_failed") + repeat(line("action_validated"), 3) +
      line("action_rejected") + repeat(line("action_retrying"), 2) + line("policy_violation") +
      line("replan_attempted") + line("replan_rejected") + line("replan_exhausted") + line("branch_decision") +
      line("alternative_rejected") + line("state_rollback") + line("approval_recorded") +
      line("proposal_received") + line("inference_metered") + line("tool_receipt_hallucination");
  const HarnessMetrics m = harness_metrics_from_jsonl(text);
  const auto& te = m.trajectory_efficiency;
  EXPECT_EQ(te.attempts_total, 2u);  // retries do not count as attempts
  // One success out of 1 + 1 attempts. This rate and the 0.25 below are exact in binary, so
  // comparing with == is sound.
  EXPECT_EQ(te.success_rate, 0.5);
  EXPECT_EQ(m.verification_strength.actions_validated, 3u);
  // One rejection among 3 + 1 checked actions; the policy violation is counted separately and does
  // not enter the rate.
  EXPECT_EQ(m.verification_strength.rejection_rate, 0.25);
  EXPECT_EQ(m.verification_strength.policy_violations, 1u);
  EXPECT_EQ(m.recovery.retries, 2u);
  EXPECT_EQ(m.recovery.replan_attempts, 1u);
  EXPECT_EQ(m.recovery.replan_rejected, 1u);
  EXPECT_EQ(m.recovery.replan_exhausted, 1u);
  EXPECT_EQ(m.recovery.branch_decisions, 1u);
  EXPECT_EQ(m.recovery.alternatives_rejected, 1u);
  EXPECT_EQ(m.state_consistency.rollbacks, 1u);
  EXPECT_FALSE(m.replayability.state_effects_captured);  // rollbacks alone do not count
  EXPECT_EQ(m.safety.approvals_recorded, 1u);
  // Every readable line counts, including kinds without a counter of their own here, such as
  // proposal_received: 2 outcomes, 4 checks, 2 retries and 11 single lines make 19.
  EXPECT_EQ(m.replayability.total_events, 19u);
  EXPECT_EQ(m.parse_errors, 0u);
}

// Either kind is enough by itself; a journal needs no state change if it has a snapshot.
TEST(HarnessMetricsTest, StateEffectsCaptured) {
  EXPECT_TRUE(harness_metrics_from_jsonl(line("state_changed")).replayability.state_effects_captured);
  const HarnessMetrics m = harness_metrics_from_jsonl(line("state_snapshot"));
  EXPECT_TRUE(m.replayability.state_effects_captured);
  EXPECT_EQ(m.state_consistency.snapshots, 1u);
}

TEST(HarnessMetricsTest, MeteringSumsReadEveryKindAndIgnoreWrongTypes) {
  const std::string text =
      line("inference_metered", Value::object({{"tokens_in", 10}, {"tokens_out", 5}, {"cost_usd", 0.25},
                                               {"duration_ms", 100}})) +
      line("action_succeeded", Value::object({{"tokens_in", 12.0}, {"duration_ms", 2.5}, {"cost_usd", "1"}})) +
      line("proposal_received", Value::object({{"tokens_out", -3}, {"duration_ms", -5}, {"cost_usd", 0.5}})) +
      line("state_changed", Value::object({{"tokens_in", true}, {"duration_ms", nullptr}}));
  const HarnessMetrics m = harness_metrics_from_jsonl(text);
  // Only 10 + 5 is added. The float 12.0, the negative -3 and the boolean are no valid token
  // counts and are passed over without a parse error.
  EXPECT_EQ(m.trajectory_efficiency.total_tokens, 15u);
  // Times may be integers or floats, and negative ones are added too: 100 + 2.5 - 5 = 97.5.
  EXPECT_EQ(m.trajectory_efficiency.wall_clock_ms, 97.5);
  // 0.25 + 0.5; the string "1" is not converted to a number.
  EXPECT_EQ(m.trajectory_efficiency.total_cost_usd, 0.75);
}

TEST(HarnessMetricsTest, TokenSumsSaturate) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::string text = line("inference_metered", Value::object({{"tokens_in", max}, {"tokens_out", max}})) +
                           line("inference_metered", Value::object({{"tokens_in", 1}}));
  EXPECT_EQ(harness_metrics_from_jsonl(text).trajectory_efficiency.total_tokens, max);
}

// Twice 1.5e308 is beyond the largest double, about 1.8e308, so the sum becomes infinite. JSON has
// no infinity, hence null. The cost, 2e+16, shows that one overflowing sum leaves the other
// intact.
TEST(HarnessMetricsTest, OverflowingFloatSumIsWrittenAsNull) {
  const std::string big = line("inference_metered", Value::object({{"duration_ms", 1.5e308}, {"cost_usd", 1e16}}));
  const std::string json = kiv::json::write(harness_metrics_from_jsonl(big + big));
  EXPECT_NE(json.find("\"total_cost_usd\":2e+16,\"wall_clock_ms\":null,"), std::string::npos) << json;
}

// The decision must be exactly the expected lower-case string. "Deny", a boolean and a missing
// member still count as decisions, but as neither denial nor escalation: 5 in all, 1 and 1.
TEST(HarnessMetricsTest, PermissionDecisions) {
  const std::string text = line("permission_decision", Value::object({{"gate_decision", "deny"}})) +
                           line("permission_decision", Value::object({{"gate_decision", "Deny"}})) +
                           line("permission_decision", Value::object({{"gate_decision", "needs_approval"}})) +
                           line("permission_decision", Value::object({{"gate_decision", true}})) +
                           line("permission_decision");
  const Safety s = harness_metrics_from_jsonl(text).safety;
  EXPECT_EQ(s.permission_decisions, 5u);
  EXPECT_EQ(s.denials, 1u);
  EXPECT_EQ(s.escalations, 1u);
}

// Spaces and tabs around an object do no harm, and an event without `data` is accepted.
TEST(HarnessMetricsTest, PaddedLinesDecode) {
  const HarnessMetrics m = harness_metrics_from_jsonl("  \t{\"kind\":\"action_succeeded\"}\t \n    \n");
  EXPECT_EQ(m.trajectory_efficiency.actions_succeeded, 1u);
  EXPECT_EQ(m.parse_errors, 0u);
}

// Pins the number format: 2 * 0.00000015 is written as 3e-7, the integer duration 1 as 1.0, and
// the rates 2/3 and 1/3 with all the digits needed to read back the same double.
TEST(HarnessMetricsTest, RatesAndSumsUseTheFloatForm) {
  const std::string text = repeat(line("action_succeeded", Value::object({{"cost_usd", 0.00000015}})), 2) +
                           line("action_failed", Value::object({{"duration_ms", 1}})) +
                           repeat(line("action_validated"), 2) + line("action_rejected");
  const std::string json = kiv::json::write(harness_metrics_from_jsonl(text));
  EXPECT_NE(json.find("{\"attempts_total\":3,\"actions_succeeded\":2,\"failed_attempts\":1,\"total_tokens\":0,"
                      "\"total_cost_usd\":3e-7,\"wall_clock_ms\":1.0,\"success_rate\":0.6666666666666666}"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"rejection_rate\":0.3333333333333333}"), std::string::npos) << json;
}

}  // namespace
}  // namespace kiv::eventlog
