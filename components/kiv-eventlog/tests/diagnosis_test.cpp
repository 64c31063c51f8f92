/*
 * Checks how recurring trouble in an event log becomes a list of suggested interventions. Most
 * tests build JSONL text with the two helpers, line for one event and repeat for several copies,
 * and pass it with a threshold to diagnose_interventions_jsonl. They then compare targets, layers,
 * wording, counts and order in the report. The expected strings are exact, so a change to a
 * message, a sort rule or the JSON key order shows up here.
 */
#include "kiv/eventlog/diagnosis.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kiv::eventlog {
namespace diagnosis_test {

using kiv::json::Value;

// One event line of the given kind.
std::string line(std::string_view kind, std::optional<std::string> action_id = std::nullopt, Value data = Value::object(),
                 std::optional<std::string> proposal_id = std::nullopt) {
  // The ids are set only when given, so a test can tell an absent id from a present one. The
  // trailing newline lets calls be joined with + into a multi-line log.
  Value v = Value::object({{"kind", std::string(kind)}, {"data", std::move(data)}});
  if (action_id) v.set("action_id", *action_id);
  if (proposal_id) v.set("proposal_id", *proposal_id);
  return kiv::json::to_string(v) + "\n";
}

// Copies are joined without a separator, which works because line ends its text with a newline. A
// count of zero or less gives an empty string.
std::string repeat(const std::string& text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// Lines made only of spaces or tabs are skipped, not counted as parse errors, and an empty report
// still writes both of its keys.
TEST(DiagnosisTest, NothingToReport) {
  for (std::string_view text : {"", "\n  \n\t\n"}) {
    const AdaptationReport r = diagnose_interventions_jsonl(text, 2);
    EXPECT_TRUE(r.interventions.empty());
    EXPECT_EQ(r.parse_errors, 0u);
    EXPECT_EQ(kiv::json::write(r), R"({"interventions":[],"parse_errors":0})");
  }
}

// With a threshold of 0, one rejection is enough to be reported, just as with 1. The
// goal_evaluated event has no grounded value and must add no finding of its own, hence a size of
// exactly 1.
TEST(DiagnosisTest, ThresholdZeroMeansOne) {
  const AdaptationReport r =
      diagnose_interventions_jsonl(line("action_rejected", "a") + line("goal_evaluated", std::nullopt,
                                                                       Value::object({{"met", true}})),
                                   0);
  ASSERT_EQ(r.interventions.size(), 1u);
  EXPECT_EQ(r.interventions[0].target, "a");
  EXPECT_EQ(r.interventions[0].evidence_count, 1u);
}

TEST(DiagnosisTest, BelowThresholdYieldsNothing) {
  // Two failures stay under a threshold of 3. The next check uses five failures against a
  // threshold of 1, so only the absent id can explain its empty result.
  EXPECT_TRUE(diagnose_interventions_jsonl(repeat(line("action_failed", "a"), 2), 3).interventions.empty());
  // Action events without an action id are not tallied.
  EXPECT_TRUE(diagnose_interventions_jsonl(repeat(line("action_failed"), 5), 1).interventions.empty());
}

TEST(DiagnosisTest, FailuresAreClassifiedByTheirFirstErrorText) {
  // The input is a whole log, so one case can mix events with different error texts for the same
  // action.
  struct Case {
    std::string input;
    InterventionLayer layer;
    std::string intervention;
  };
  // The first case has one structural error followed by two connection errors: the first text
  // decides the layer and the wording, not the majority. In the third, detail is not a key that is
  // read and the number 5 is not a string, so no text is found and the message ends without a
  // colon. In the fourth, an empty error string still takes its place in the join, which gives ";
  // boom".
  const Case cases[] = {
      {line("action_failed", "a1", Value::object({{"error", "Unknown tool 'grep'"}})) +
           repeat(line("action_failed", "a1", Value::object({{"error", "connection reset"}})), 2),
       InterventionLayer::action_realization,
       "add an action-realization fixup for 'a1' (normalize params / tool name) \u2014 recurring structural error: "
       "Unknown tool 'grep'"},
      {repeat(line("action_failed", "a1", Value::object({{"message", "connection reset"}})), 2),
       InterventionLayer::trajectory_regulation,
       "add a recovery/circuit-breaker for 'a1' \u2014 it fails at runtime repeatedly: connection reset"},
      {repeat(line("action_failed", "a1", Value::object({{"detail", "x"}, {"error", 5}})), 2),
       InterventionLayer::trajectory_regulation, "add a recovery/circuit-breaker for 'a1' \u2014 it fails at runtime repeatedly"},
      {repeat(line("action_failed", "a1", Value::object({{"error", ""}, {"message", "boom"}})), 2),
       InterventionLayer::trajectory_regulation,
       "add a recovery/circuit-breaker for 'a1' \u2014 it fails at runtime repeatedly: ; boom"},
      // An earlier empty text does not block a later one.
      {line("action_failed", "a1") + line("action_failed", "a1", Value::object({{"reason", "schema mismatch"}})),
       InterventionLayer::action_realization,
       "add an action-realization fixup for 'a1' (normalize params / tool name) \u2014 recurring structural error: "
       "schema mismatch"},
      // Upper case matches after lower-casing, KELVIN SIGN included...
      {repeat(line("action_failed", "a1", Value::object({{"error", "UN\u212ANOWN TOOL x"}})), 2),
       InterventionLayer::action_realization,
       "add an action-realization fixup for 'a1' (normalize params / tool name) \u2014 recurring structural error: "
       "UN\u212ANOWN TOOL x"},
      // ...while a capital I with dot above lower-cases to two code points and breaks the marker.
      {repeat(line("action_failed", "a1", Value::object({{"error", "\u0130NVALID ARGUMENT"}})), 2),
       InterventionLayer::trajectory_regulation,
       "add a recovery/circuit-breaker for 'a1' \u2014 it fails at runtime repeatedly: \u0130NVALID ARGUMENT"},
      {repeat(line("action_failed", "a1", Value::object({{"trajectory_persist_error", "Missing PARAMeter"}})), 2),
       InterventionLayer::action_realization,
       "add an action-realization fixup for 'a1' (normalize params / tool name) \u2014 recurring structural error: "
       "Missing PARAMeter"},
  };
  // Each case has two or three failures of a1, enough for the threshold of 2, and must give a
  // single finding even where the error texts differ.
  for (const Case& c : cases) {
    const AdaptationReport r = diagnose_interventions_jsonl(c.input, 2);
    ASSERT_EQ(r.interventions.size(), 1u) << c.input;
    EXPECT_EQ(r.interventions[0].layer, c.layer) << c.input;
    EXPECT_EQ(r.interventions[0].intervention, c.intervention);
    // The 19 characters are exactly "action 'a1' failed "; the count that follows is left out
    // because it is 3 in the first case and 2 in the others.
    EXPECT_EQ(r.interventions[0].trigger.substr(0, 19), "action 'a1' failed ");
  }
}

TEST(DiagnosisTest, ErrorTextJoinsTheStringKeysInOrder) {
  Event e;
  // The keys are listed in the reverse of the expected output, so the result shows a fixed key
  // order: error, message, reason, trajectory_persist_error. The numeric message is dropped
  // together with its separator.
  e.data = {{"trajectory_persist_error", Value("d")}, {"reason", Value("c")}, {"message", Value(3)},
            {"error", Value("a")}};
  EXPECT_EQ(event_error_text(e), "a; c; d");
  // An empty string counts as present, unlike the number above, so its separator stays in front of
  // boom.
  e.data = {{"error", Value("")}, {"message", Value("boom")}};
  EXPECT_EQ(event_error_text(e), "; boom");
  // An event without data gives an empty text rather than a failure.
  EXPECT_EQ(event_error_text(Event{}), "");
}

// Events without a proposal id are tallied together under the name unknown: two of them reach the
// threshold of 2 as one finding.
TEST(DiagnosisTest, ExhaustedReplanningWithoutProposalIsUnknown) {
  AdaptationReport r = diagnose_interventions_jsonl(repeat(line("replan_exhausted"), 2), 2);
  ASSERT_EQ(r.interventions.size(), 1u);
  EXPECT_EQ(r.interventions[0].target, "proposal:unknown");
  EXPECT_EQ(r.interventions[0].trigger, "replanning exhausted 2\u00d7 for proposal 'unknown'");
  EXPECT_EQ(r.interventions[0].intervention,
            "revisit the goal/contract or seed a procedural skill \u2014 replanning repeatedly gives up");

  // With an id the target names the proposal, and the reason from the event data is appended in
  // parentheses; the first report, which had no reason, ends without them.
  r = diagnose_interventions_jsonl(
      repeat(line("replan_exhausted", std::nullopt, Value::object({{"reason", "no plan"}}), "p9"), 2), 2);
  EXPECT_EQ(r.interventions[0].target, "proposal:p9");
  EXPECT_EQ(r.interventions[0].intervention,
            "revisit the goal/contract or seed a procedural skill \u2014 replanning repeatedly gives up (no plan)");
}

TEST(DiagnosisTest, LoopOutcomesAndUngroundedCompletions) {
  // Eight events yield four findings. The first counts as truncated although it also says stalled.
  // In the second, was_truncated is the string "true", not a boolean, so the decision stalled is
  // used. Max_Turns is ignored because the match is case-sensitive, and done is no problem
  // outcome. Of the three goal events only the one whose grounded value is the boolean false
  // counts; the string "false" and a missing value do not.
  const std::string text =
      // Truncation wins over the decision.
      line("turn_completed", std::nullopt, Value::object({{"was_truncated", true}, {"decision", "stalled"}})) +
      line("turn_completed", std::nullopt, Value::object({{"was_truncated", "true"}, {"decision", "stalled"}})) +
      line("turn_completed", std::nullopt, Value::object({{"decision", "max_turns"}})) +
      line("turn_completed", std::nullopt, Value::object({{"decision", "Max_Turns"}})) +
      line("turn_completed", std::nullopt, Value::object({{"decision", "done"}})) +
      line("goal_evaluated", std::nullopt, Value::object({{"met", true}, {"grounded", false}})) +
      line("goal_evaluated", std::nullopt, Value::object({{"met", true}, {"grounded", "false"}})) +
      line("goal_evaluated", std::nullopt, Value::object({{"met", true}}));
  // A threshold of 1 lets every recognised event through, so an event wrongly accepted would show
  // up as an extra finding or a count of 2.
  const AdaptationReport r = diagnose_interventions_jsonl(text, 1);
  ASSERT_EQ(r.interventions.size(), 4u);
  // All counts are 1: ordered by target.
  EXPECT_EQ(r.interventions[0].target, "completion-claim");
  EXPECT_EQ(r.interventions[0].trigger, "agent reported completion but the runtime could not ground it 1\u00d7");
  // The target joins a fixed prefix with the outcome, which keeps these findings apart from
  // actions that might bear the same name.
  EXPECT_EQ(r.interventions[1].target, "turn-completion:max_turns");
  EXPECT_EQ(r.interventions[1].intervention,
            "recurring turn-cap exhaustion \u2014 set a no_progress_turns bound so a non-progressing run is cut off "
            "early, and surface 'capped' distinctly from a real finish");
  EXPECT_EQ(r.interventions[2].target, "turn-completion:stalled");
  EXPECT_EQ(r.interventions[2].trigger, "assistant loop terminated as 'stalled' 1\u00d7");
  EXPECT_EQ(r.interventions[2].intervention,
            "recurring stall on repeated non-progressing actions \u2014 strengthen the no-progress detector "
            "(args-hash / state digest, not an exact tool-call signature)");
  EXPECT_EQ(r.interventions[3].target, "turn-completion:truncated_completion");
  EXPECT_EQ(r.interventions[3].intervention,
            "recurring truncated completion accepted as done \u2014 detect stop_reason==length/thinking_truncated "
            "and continue the turn (prompt the model to finish / raise per-turn max_tokens) instead of treating a "
            "cut-off empty answer as success");
  // Loop outcomes and ungrounded completions share one layer, whatever their wording.
  for (const auto& i : r.interventions) EXPECT_EQ(i.layer, InterventionLayer::trajectory_regulation);
}

TEST(DiagnosisTest, OrderIsCountThenTargetThenCategory) {
  // The input order differs from the expected one on purpose: b comes before a, and the failures
  // of x before its rejections, so a report that merely kept the order of arrival would not pass.
  std::string text = repeat(line("action_retrying", "b"), 5) + repeat(line("action_retrying", "a"), 5) +
                     repeat(line("action_retrying", "c"), 7) + repeat(line("action_failed", "x"), 2) +
                     repeat(line("action_rejected", "x"), 2) + repeat(line("action_rejected", "ab"), 5);
  // Both findings for x have a count of 2, equal to the threshold, so reaching it is enough.
  const AdaptationReport r = diagnose_interventions_jsonl(text, 2);
  std::vector<std::pair<std::string, InterventionLayer>> order;
  for (const auto& i : r.interventions) order.emplace_back(i.target, i.layer);
  // c leads with 7 events. The three counts of 5 follow by target, where ab falls between a and b.
  // Rejections and failures of x are tallied apart and tie on count and target, so the category
  // decides and environment_contract comes first.
  EXPECT_EQ(order, (std::vector<std::pair<std::string, InterventionLayer>>{
                       {"c", InterventionLayer::trajectory_regulation},
                       {"a", InterventionLayer::trajectory_regulation},
                       {"ab", InterventionLayer::environment_contract},
                       {"b", InterventionLayer::trajectory_regulation},
                       {"x", InterventionLayer::environment_contract},
                       {"x", InterventionLayer::trajectory_regulation},
                   }));
}

TEST(DiagnosisTest, ReportJsonIsByteExact) {
  // Six kinds of trouble appear twice each. The line that is not JSON only raises parse_errors to
  // 1 and does not stop the lines after it from being read; the single success adds nothing.
  const std::string text =
      repeat(line("action_rejected", "a"), 2) +
      repeat(line("action_failed", "b", Value::object({{"error", "timeout \"x\""}})), 2) +
      repeat(line("action_retrying", "c"), 2) + repeat(line("replan_exhausted", std::nullopt, Value::object(), "p"), 2) +
      repeat(line("goal_evaluated", std::nullopt, Value::object({{"met", true}, {"grounded", false}})), 2) +
      repeat(line("turn_completed", std::nullopt, Value::object({{"decision", "max_turns"}})), 2) +
      "not json\n" + line("action_succeeded", "z");
  const AdaptationReport r = diagnose_interventions_jsonl(text, 2);
  EXPECT_EQ(kiv::json::write(r),
            "{\"interventions\":["
            "{\"layer\":\"environment_contract\",\"target\":\"a\",\"trigger\":\"action 'a' rejected before execution "
            "2×\",\"intervention\":\"calibrate the tool contract/permission for 'a' so the model stops proposing a "
            "disallowed or ill-formed call (clarify the description/constraints up front)\",\"evidence_count\":2},"
            "{\"layer\":\"trajectory_regulation\",\"target\":\"b\",\"trigger\":\"action 'b' failed 2×\","
            "\"intervention\":\"add a recovery/circuit-breaker for 'b' — it fails at runtime repeatedly: timeout "
            "\\\"x\\\"\",\"evidence_count\":2},"
            "{\"layer\":\"trajectory_regulation\",\"target\":\"c\",\"trigger\":\"action 'c' retried 2×\","
            "\"intervention\":\"cap retries for 'c' and route to replan/alternative instead of thrashing\","
            "\"evidence_count\":2},"
            "{\"layer\":\"trajectory_regulation\",\"target\":\"completion-claim\",\"trigger\":\"agent reported "
            "completion but the runtime could not ground it 2×\",\"intervention\":\"recurring ungrounded completion — "
            "gate termination on tool-receipt/exit-code ground truth (not the model's summary), or require a "
            "deterministic `--until` check so a false-completion cannot end the run\",\"evidence_count\":2},"
            "{\"layer\":\"trajectory_regulation\",\"target\":\"proposal:p\",\"trigger\":\"replanning exhausted 2× for "
            "proposal 'p'\",\"intervention\":\"revisit the goal/contract or seed a procedural skill — replanning "
            "repeatedly gives up\",\"evidence_count\":2},"
            "{\"layer\":\"trajectory_regulation\",\"target\":\"turn-completion:max_turns\",\"trigger\":\"assistant "
            "loop terminated as 'max_turns' 2×\",\"intervention\":\"recurring turn-cap exhaustion — set a "
            "no_progress_turns bound so a non-progressing run is cut off early, and surface 'capped' distinctly from "
            "a real finish\",\"evidence_count\":2}"
            "],\"parse_errors\":1}");
  // Built by hand, since the log above gives no finding with this layer. The initializer puts the
  // layer last but the JSON puts it first, so the key order does not follow the member order.
  const HarnessIntervention procedural{"t", "x", "y", 1, InterventionLayer::procedural_skill};
  EXPECT_EQ(kiv::json::write(procedural),
            R"({"layer":"procedural_skill","target":"t","trigger":"x","intervention":"y","evidence_count":1})");
}

}  // namespace
}  // namespace kiv::eventlog
