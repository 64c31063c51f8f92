/*
 * Checks the evaluation of goals: a condition tree is judged against inputs gathered beforehand,
 * giving a verdict of met, grounded and a reason. Most tests read a whole request from JSON and go
 * through evaluate_goal_verdict, first for single conditions and then for all_of and any_of. One
 * test compares that entry with evaluate_goal_condition, which leaves grounding as evaluated. The
 * rest cover the JSON forms of conditions and requests, the refusal messages and the limit on
 * nesting.
 */
#include "kiv/verify/goal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/testing/record_cases.hpp"

namespace kiv::verify {
namespace goal_test {

using kiv::testing::expect_failures;
using kiv::testing::Failure;

// Reads the request as one record, so a case also shows what happens when inputs is left out:
// evaluation runs with nothing gathered.
GoalVerdict evaluate(const char* request) {
  const GoalEvalRequest r = kiv::json::read<GoalEvalRequest>(request);
  return evaluate_goal_verdict(r.condition, r.inputs);
}

struct VerdictCase {
  const char* name;
  const char* request;
  bool met;
  // False only when the goal counts as met on the word of a model judge alone or, within all_of,
  // with a judge among the conditions. Unmet verdicts are reported as grounded.
  bool grounded;
  const char* reason;
};

// Runs each kind of leaf through its outcomes, including the one where its input is absent.
// Evidence that was not gathered leaves the condition unmet and has its own reason, so a caller
// can tell "checked and false" from "not checked".
TEST(GoalEvaluation, Leaves) {
  // For the three boolean inputs, null means the same as absent. State predicates draw a finer
  // line: a key holding null is present and matches equals null, while a missing key fails.
  // Numbers compare by value only at the top, so 1 matches 1.0 but [1] does not match [1.0],
  // unlike values_equal in world model scoring. The success text prints the expected value, hence
  // "== 1" for a state of 1.0. Objects compare whatever the order of their members.
  const std::vector<VerdictCase> cases = {
      {"receipts grounded", R"({"condition":{"kind":"tool_receipts_grounded"},"inputs":{"receipts_grounded":true}})",
       true, true, "tool claims are grounded against the receipts"},
      {"receipts not grounded",
       R"({"condition":{"kind":"tool_receipts_grounded"},"inputs":{"receipts_grounded":false}})", false, true,
       "tool claims are NOT grounded — hallucinated tool use detected"},
      {"receipts not gathered", R"({"condition":{"kind":"tool_receipts_grounded"}})", false, true,
       "tool-receipt grounding was not gathered"},
      {"plan achieved", R"({"condition":{"kind":"plan_achieved"},"inputs":{"plan_achieved":true}})", true, true,
       "plan check reports the goal facts achieved"},
      {"plan not achieved", R"({"condition":{"kind":"plan_achieved"},"inputs":{"plan_achieved":false}})", false,
       true, "plan check reports the goal facts are not yet achieved"},
      {"plan check null is not gathered", R"({"condition":{"kind":"plan_achieved"},"inputs":{"plan_achieved":null}})",
       false, true, "plan check was not gathered"},
      {"state consistent", R"({"condition":["state_consistent"],"inputs":[null,null,true]})", true, true,
       "shared state is transactionally consistent"},
      {"state inconsistent", R"({"condition":{"kind":"state_consistent"},"inputs":{"state_consistent":false}})",
       false, true, "shared state is inconsistent (unresolved conflict / drift)"},
      {"consistency not gathered", R"({"condition":{"kind":"state_consistent"}})", false, true,
       "state consistency was not gathered"},
      {"state predicate met, 1 equals 1.0",
       R"({"condition":{"kind":"state_predicate","key":"k","equals":1},"inputs":{"state":{"k":1.0}}})", true, true,
       "state['k'] == 1"},
      {"state predicate nested numbers compare exactly",
       R"({"condition":{"kind":"state_predicate","key":"k","equals":[1]},"inputs":{"state":{"k":[1.0]}}})", false,
       true, "state['k'] is [1.0], expected [1]"},
      {"state predicate on null",
       R"({"condition":{"kind":"state_predicate","key":"k","equals":null},"inputs":{"state":{"k":null}}})", true,
       true, "state['k'] == null"},
      {"state predicate objects compare whole",
       R"({"condition":{"kind":"state_predicate","key":"k","equals":{"b":1,"a":"x"}},"inputs":{"state":{"k":{"a":"x","b":1}}}})",
       true, true, R"(state['k'] == {"a":"x","b":1})"},
      {"state key missing", R"({"condition":{"kind":"state_predicate","key":"k","equals":1}})", false, true,
       "state key 'k' is not present"},
      {"command exited as expected",
       R"({"condition":{"kind":"command","id":"build","expect_exit":0},"inputs":{"command_exits":{"build":0}}})", true,
       true, "command 'build' exited 0"},
      {"command exited otherwise",
       R"({"condition":{"kind":"command","id":"build","expect_exit":0},"inputs":{"command_exits":{"build":-1}}})",
       false, true, "command 'build' exited -1, expected 0"},
      {"command not run", R"({"condition":{"kind":"command","id":"build","expect_exit":0}})", false, true,
       "command check 'build' was not run"},
      {"model judge says met",
       R"({"condition":{"kind":"model_judge","id":"j"},"inputs":{"model_verdicts":{"j":true}}})", true, false,
       "model judge 'j' says met (UNGROUNDED — transcript-only)"},
      {"model judge says not met",
       R"({"condition":{"kind":"model_judge","id":"j"},"inputs":{"model_verdicts":{"j":false}}})", false, true,
       "model judge 'j' says not yet met"},
      {"model judge silent", R"({"condition":{"kind":"model_judge","id":"j"}})", false, true,
       "model judge 'j' returned no verdict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the whole verdict keeps a right answer given for the wrong reason from passing.
    EXPECT_EQ(evaluate(c.request), (GoalVerdict{c.met, c.grounded, c.reason}));
  }
}

// Covers how the parts of a composite combine into one verdict: how far evaluation goes, whose
// reason is reported and how grounding is carried upwards.
TEST(GoalEvaluation, Composites) {
  // all_of stops at the first unmet condition and takes its reason. any_of goes on after a
  // success, because a later grounded one can still make the verdict grounded: judge j is met
  // first and supplies the reason, then command c exits 0 and turns grounded to true. If nothing
  // is met, any_of joins the reasons with semicolons. In the nested case the empty all_of is met,
  // which satisfies the any_of around it although plan_achieved was not gathered.
  const std::vector<VerdictCase> cases = {
      {"empty all_of", R"({"condition":{"kind":"all_of","conditions":[]}})", true, true,
       "no conditions (vacuously met)"},
      {"empty any_of", R"({"condition":{"kind":"any_of","conditions":[]}})", false, true,
       "no conditions (vacuously unmet)"},
      {"all_of with a judge is met but ungrounded",
       R"({"condition":{"kind":"all_of","conditions":[{"kind":"model_judge","id":"j"},{"kind":"state_consistent"}]},
           "inputs":{"state_consistent":true,"model_verdicts":{"j":true}}})",
       true, false, "all 2 conditions met"},
      {"any_of: a grounded success outweighs the judge, whose reason comes first",
       R"({"condition":{"kind":"any_of","conditions":[{"kind":"model_judge","id":"j"},
           {"kind":"command","id":"c","expect_exit":0}]},"inputs":{"command_exits":{"c":0},"model_verdicts":{"j":true}}})",
       true, true, "model judge 'j' says met (UNGROUNDED — transcript-only)"},
      {"any_of met only by a judge is ungrounded",
       R"({"condition":{"kind":"any_of","conditions":[{"kind":"plan_achieved"},{"kind":"model_judge","id":"j"}]},
           "inputs":{"model_verdicts":{"j":true}}})",
       true, false, "model judge 'j' says met (UNGROUNDED — transcript-only)"},
      {"all_of stops at the first unmet condition",
       R"({"condition":{"kind":"all_of","conditions":[{"kind":"plan_achieved"},{"kind":"state_consistent"},
           {"kind":"model_judge","id":"j"}]},"inputs":{"plan_achieved":true}})",
       false, true, "state consistency was not gathered"},
      {"any_of over two unmet leaves",
       R"({"condition":{"kind":"any_of","conditions":[{"kind":"plan_achieved"},{"kind":"command","id":"c","expect_exit":1}]}})",
       false, true, "none of 2 conditions met: plan check was not gathered; command check 'c' was not run"},
      {"nested composites",
       R"({"condition":{"kind":"all_of","conditions":[{"kind":"any_of","conditions":[{"kind":"plan_achieved"},
           {"kind":"all_of","conditions":[]}]},{"kind":"state_predicate","key":"n","equals":2.0}]},
           "inputs":{"state":{"n":2}}})",
       true, true, "all 2 conditions met"},
      {"an unmet verdict resting on a judge is grounded",
       R"({"condition":{"kind":"all_of","conditions":[{"kind":"model_judge","id":"j"},{"kind":"plan_achieved"}]},
           "inputs":{"model_verdicts":{"j":true}}})",
       false, true, "plan check was not gathered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(evaluate(c.request), (GoalVerdict{c.met, c.grounded, c.reason}));
  }
}

TEST(GoalEvaluation, ConditionKeepsTheJudgesGroundingForUnmetComposites) {
  // evaluate_goal_condition reports the evaluated grounding; only the verdict
  // entry forces unmet verdicts to grounded.
  const GoalCondition judge = kiv::json::read<GoalCondition>(R"({"kind":"model_judge","id":"j"})");
  // The verdict is set to met, so both entry points must agree on ungrounded: the verdict entry
  // changes the flag only for unmet goals.
  GoalInputs inputs;
  inputs.model_verdicts["j"] = true;
  EXPECT_FALSE(evaluate_goal_condition(judge, inputs).grounded);
  // The raw string needs its own delimiter j because the reason ends in a parenthesis followed by
  // a quote, which would close a plain one.
  EXPECT_EQ(kiv::json::write(evaluate_goal_verdict(judge, inputs)),
            R"j({"met":true,"grounded":false,"reason":"model judge 'j' says met (UNGROUNDED — transcript-only)"})j");
}

// Covers the looser spellings a request may use. Only the reason is compared, which is enough to
// show that the intended condition and inputs were read.
TEST(GoalRecords, ReadingAcceptsTheDocumentedForms) {
  struct Case {
    const char* name;
    const char* request;
    const char* reason;
  };
  // A nested kind may be the position of its variant, counted from 0, so 3 selects plan_achieved.
  // That holds inside a conditions list only; the refusal tests below show the same 3 rejected in
  // the outermost condition. Arrays fill fields in order, so inputs [true] sets receipts_grounded,
  // and ["command","b",-1] gives the id and then the expected exit.
  const std::vector<Case> cases = {
      {"a complete request with every input absent", R"({"condition":{"kind":"plan_achieved"}})",
       "plan check was not gathered"},
      {"tag last, empty list", R"({"condition":{"conditions":[],"kind":"all_of"}})", "no conditions (vacuously met)"},
      {"a member the variant lacks is ignored", R"({"condition":{"kind":"plan_achieved","conditions":[]}})",
       "plan check was not gathered"},
      {"a nested tag given as the variant's position", R"({"condition":{"kind":"all_of","conditions":[{"kind":3}]}})",
       "plan check was not gathered"},
      {"inputs as an array", R"({"condition":{"kind":"tool_receipts_grounded"},"inputs":[true]})",
       "tool claims are grounded against the receipts"},
      {"request as an array", R"([["command","b",-1],{"command_exits":{"b":-1}}])", "command 'b' exited -1"},
      {"unknown members are skipped", R"({"condition":{"kind":"plan_achieved"},"note":{"deep":[[[]]]}})",
       "plan check was not gathered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(evaluate(c.request).reason, c.reason);
    // Reading from a parsed value is a second way in, and it must give the same result as reading
    // the text directly.
    const GoalEvalRequest from_value = kiv::json::from_value<GoalEvalRequest>(kiv::json::parse(c.request));
    EXPECT_EQ(evaluate_goal_verdict(from_value.condition, from_value.inputs).reason, c.reason);
  }
}

// A lone condition is read like the goal of the Monte Carlo rollouts. Errors
// found inside the members buffered for a root-level union carry no position,
// so only the message is compared, from text and from a parsed value.
void expect_condition_failures(const std::vector<Failure>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    try {
      (void)kiv::json::read<GoalCondition>(c.in);
      // Reached only when the read did not throw. It records the failure without leaving the loop,
      // so the remaining cases still run.
      ADD_FAILURE() << "decoded without error";
    } catch (const kiv::json::Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    // Some errors exist only in the text, such as a kind given twice, so these cases are not
    // repeated on a parsed value.
    if (c.text_only) continue;
    EXPECT_EQ(kiv::testing::value_error<GoalCondition>(c.in), c.message);
  }
}

TEST(GoalRecords, ConditionRefusals) {
  // The tags in the order the reader lists them, which is also the order behind the numeric
  // positions: all_of is 0 and model_judge is 7.
  const char* every_tag =
      "one of `all_of`, `any_of`, `tool_receipts_grounded`, `plan_achieved`, `state_consistent`, "
      "`state_predicate`, `command`, `model_judge`";
  // The messages built with c_str rely on temporary strings that live until this whole call ends.
  // Moving the list into a variable first would end their lives before the checks run.
  expect_condition_failures({
      {"null", "invalid type: unit value, expected internally tagged enum GoalCondition"},
      {"{\"kind\":\"all_of\"}", "missing field `conditions`"},
      {"{}", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {"{\"kind\":\"plan_achieved\",\"kind\":\"plan_achieved\"}", "duplicate field `kind`", true},
      {"{\"kind\":\"Plan_Achieved\"}", (std::string("unknown variant `Plan_Achieved`, expected ") + every_tag).c_str()},
      {"{\"kind\":\"planAchieved\"}", (std::string("unknown variant `planAchieved`, expected ") + every_tag).c_str()},
      {"{\"kind\":3}", "invalid type: integer `3`, expected variant identifier"},
      {"{\"kind\":\"command\",\"id\":\"b\",\"expect_exit\":2147483648}",
       "invalid value: integer `2147483648`, expected i32"},
      {"{\"kind\":\"command\",\"id\":\"b\",\"expect_exit\":0.0}",
       "invalid type: floating point `0.0`, expected i32"},
      {"{\"kind\":\"command\",\"expect_exit\":0}", "missing field `id`"},
      {"{\"kind\":\"command\"}", "missing field `id`"},
      {"{\"kind\":\"state_predicate\",\"equals\":1}", "missing field `key`"},
      {"{\"kind\":\"state_predicate\",\"key\":\"k\"}", "missing field `equals`"},
      {"[\"all_of\"]", "invalid length 0, expected struct variant GoalCondition::AllOf with 1 element"},
      {"[\"state_predicate\",\"k\"]",
       "invalid length 1, expected struct variant GoalCondition::StatePredicate with 2 elements"},
      {"{\"kind\":\"all_of\",\"conditions\":{}}", "invalid type: map, expected a sequence"},
      {"{\"kind\":\"all_of\",\"conditions\":[{\"kind\":8}]}",
       "invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {"{\"kind\":\"all_of\",\"conditions\":[{\"kind\":\"any_of\",\"conditions\":[{\"id\":\"x\"}]}]}",
       "missing field `kind`"},
  });
}

TEST(GoalRecords, RequestRefusals) {
  // Absent and null differ here. A request may leave out inputs, but inputs null is refused, and
  // so is state null, whereas the three boolean inputs accept null. As an array, inputs has six
  // places, the three booleans and then the three maps, so a seventh element is refused.
  expect_failures<GoalEvalRequest>({
      {"{}", "missing field `condition`"},
      {"[]", "invalid length 0, expected struct GoalEvalRequest with 2 elements"},
      {"null", "invalid type: unit value, expected struct GoalEvalRequest"},
      {"{\"condition\":{\"kind\":3}}", "invalid type: integer `3`, expected variant identifier"},
      {"{\"condition\":{\"kind\":\"plan_achieved\"},\"inputs\":null}",
       "invalid type: unit value, expected struct GoalInputs"},
      {"{\"condition\":{\"kind\":\"plan_achieved\"},\"inputs\":{\"state\":null}}",
       "invalid type: unit value, expected a map"},
      {"{\"condition\":{\"kind\":\"plan_achieved\"},\"inputs\":{\"command_exits\":{\"build\":1.5}}}",
       "invalid type: floating point `1.5`, expected i32"},
      {"{\"condition\":{\"kind\":\"plan_achieved\"},\"inputs\":{\"model_verdicts\":{\"judge\":\"yes\"}}}",
       "invalid type: string \"yes\", expected a boolean"},
      {"{\"condition\":{\"kind\":\"plan_achieved\"},\"inputs\":[null,null,null,{},{},{},1]}", "trailing characters", true},
  });
}

// `depth` nested all_of conditions around a plan_achieved leaf: each level is
// an object holding an array, two JSON levels.
std::string nested_goal(int depth) {
  // The result has 2 * depth + 1 JSON levels, the last one being the leaf object. A depth of 0
  // gives the leaf alone.
  std::string text;
  for (int i = 0; i < depth; ++i) text += R"({"kind":"all_of","conditions":[)";
  text += R"({"kind":"plan_achieved"})";
  for (int i = 0; i < depth; ++i) text += "]}";
  return text;
}

// Pins the limit from both sides. It counts JSON levels rather than conditions, so the same goal
// may fit when read alone and be refused inside a request.
TEST(GoalRecords, NestingDepthIsBoundedByTheReader) {
  // 63 composites and the leaf: 127 JSON levels, read and evaluated.
  const GoalCondition deep = kiv::json::read<GoalCondition>(nested_goal(63));
  GoalInputs inputs;
  inputs.plan_achieved = true;
  // Each composite holds exactly one condition, and the reason comes from the outermost, which
  // counts only its direct members and not the 63 levels below.
  EXPECT_EQ(evaluate_goal_verdict(deep, inputs), (GoalVerdict{true, true, "all 1 conditions met"}));
  // In a request the request object is one more level.
  EXPECT_NO_THROW(kiv::json::read<GoalEvalRequest>("{\"condition\":" + nested_goal(62) + "}"));
  // The first text has 2 * 64 + 1 = 129 levels. The second has 1 + 2 * 63 + 1 = 128, just one more
  // than the 127 accepted above, so it marks the exact limit.
  for (const std::string& text : {nested_goal(64), "{\"condition\":" + nested_goal(63) + "}"}) {
    try {
      // The prefix tells the two texts apart, as each has to be read as its own type. Read as a
      // bare condition, the request would lack its kind and could not show the depth error for a
      // request.
      if (text.starts_with("{\"condition\"")) (void)kiv::json::read<GoalEvalRequest>(text);
      else (void)kiv::json::read<GoalCondition>(text);
      ADD_FAILURE() << "read past the depth limit";
    } catch (const kiv::json::Error& e) {
      // The depth must be refused with an ordinary reader error that callers can catch, rather
      // than by exhausting the stack.
      EXPECT_EQ(e.message(), "recursion limit exceeded");
    }
  }
}

}  // namespace
}  // namespace kiv::verify
