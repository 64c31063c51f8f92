/*
 * Decides whether a goal condition holds, using inputs that were collected beforehand; the
 * evaluation itself runs no command and asks no model. The JSON definitions give the condition
 * tree, the inputs and the verdict their serialized form. evaluate_goal_condition visits the
 * condition with an Evaluator, whose all_of and any_of cases call back into it, so a tree is
 * walked depth first against one shared GoalInputs. A verdict says whether the goal is met,
 * whether that rests on more than a model's word, and why.
 */
#include "kiv/verify/goal.hpp"

#include "kiv/json/record.hpp"

namespace kiv::verify {

using kiv::json::Value;

namespace goal {
KIV_JSON_DEFINE(AllOf, "AllOf", field("conditions", &AllOf::conditions));
KIV_JSON_DEFINE(AnyOf, "AnyOf", field("conditions", &AnyOf::conditions));
KIV_JSON_DEFINE(ToolReceiptsGrounded, "ToolReceiptsGrounded");
KIV_JSON_DEFINE(PlanAchieved, "PlanAchieved");
KIV_JSON_DEFINE(StateConsistent, "StateConsistent");
KIV_JSON_DEFINE(StatePredicate, "StatePredicate", field("key", &StatePredicate::key),
                field("equals", &StatePredicate::equals));
KIV_JSON_DEFINE(Command, "Command", field("id", &Command::id), field("expect_exit", &Command::expect_exit));
KIV_JSON_DEFINE(ModelJudge, "ModelJudge", field("id", &ModelJudge::id));
}  // namespace goal

// The "kind" string selects the alternative. A new alternative also needs an operator() overload
// in Evaluator, because std::visit must be callable with every type the variant can hold.
KIV_JSON_DEFINE_TAGGED(GoalCondition, "GoalCondition", "kind",
                       variant<goal::AllOf>("all_of", "AllOf"),
                       variant<goal::AnyOf>("any_of", "AnyOf"),
                       variant<goal::ToolReceiptsGrounded>("tool_receipts_grounded", "ToolReceiptsGrounded"),
                       variant<goal::PlanAchieved>("plan_achieved", "PlanAchieved"),
                       variant<goal::StateConsistent>("state_consistent", "StateConsistent"),
                       variant<goal::StatePredicate>("state_predicate", "StatePredicate"),
                       variant<goal::Command>("command", "Command"),
                       variant<goal::ModelJudge>("model_judge", "ModelJudge"));

// Inputs may be left out. For the three values passed to gathered(), an omitted check stays
// distinct from one that reported false.
KIV_JSON_DEFINE(GoalInputs, "GoalInputs",
                field("receipts_grounded", &GoalInputs::receipts_grounded).or_default(),
                field("plan_achieved", &GoalInputs::plan_achieved).or_default(),
                field("state_consistent", &GoalInputs::state_consistent).or_default(),
                field("state", &GoalInputs::state).or_default(),
                field("command_exits", &GoalInputs::command_exits).or_default(),
                field("model_verdicts", &GoalInputs::model_verdicts).or_default());

KIV_JSON_DEFINE(GoalEvalRequest, "GoalEvalRequest",
                field("condition", &GoalEvalRequest::condition),
                field("inputs", &GoalEvalRequest::inputs).or_default());

KIV_JSON_DEFINE(GoalVerdict, "GoalVerdict",
                field("met", &GoalVerdict::met),
                field("grounded", &GoalVerdict::grounded),
                field("reason", &GoalVerdict::reason));

namespace {

// Grounded unless the caller says otherwise; the model judge passes false, and the two combinators
// pass what they worked out from their nested verdicts.
GoalVerdict met(std::string reason, bool grounded = true) { return GoalVerdict{true, grounded, std::move(reason)}; }
// An unmet verdict is marked grounded, so in this evaluator only a met verdict can be ungrounded.
GoalVerdict unmet(std::string reason) { return GoalVerdict{false, true, std::move(reason)}; }

// Maps a three-state input to a verdict: empty gives unmet with the absent text, true gives met,
// false gives unmet. A check that nobody ran therefore cannot satisfy a goal.
GoalVerdict gathered(const std::optional<bool>& input, const char* yes, const char* no, const char* absent) {
  if (!input) return unmet(absent);
  return *input ? met(yes) : unmet(no);
}

struct Evaluator {
  // Held by reference, so the inputs must outlive the visit.
  const GoalInputs& inputs;

  GoalVerdict operator()(const goal::AllOf& all) const {
    if (all.conditions.empty()) return met("no conditions (vacuously met)");
    bool grounded = true;
    for (const GoalCondition& nested : all.conditions) {
      GoalVerdict verdict = evaluate_goal_condition(nested, inputs);
      // The first unmet condition ends the walk and its verdict is returned unchanged, so the
      // reason names the exact check that failed and later conditions are not evaluated.
      if (!verdict.met) return verdict;
      // One ungrounded part makes the whole conjunction ungrounded: a passing command (true) with
      // a passing model judge (false) gives met with grounded false.
      grounded = grounded && verdict.grounded;
    }
    return met("all " + std::to_string(all.conditions.size()) + " conditions met", grounded);
  }

  GoalVerdict operator()(const goal::AnyOf& any) const {
    if (any.conditions.empty()) return unmet("no conditions (vacuously unmet)");
    std::optional<std::string> first_met;
    bool grounded = false;
    std::string unmet_reasons;
    // The walk does not stop at the first met condition, because a later one may still supply
    // grounding. If a model judge is met first and a command is met second, the reason is the
    // judge's but grounded ends up true.
    for (const GoalCondition& nested : any.conditions) {
      GoalVerdict verdict = evaluate_goal_condition(nested, inputs);
      if (verdict.met) {
        // Moving the reason out is fine here, since only verdict.grounded is read afterwards.
        if (!first_met) first_met = std::move(verdict.reason);
        grounded = grounded || verdict.grounded;
      } else if (!first_met) {
        // Reasons are gathered only while nothing has been met, as they are used just in the final
        // unmet verdict.
        if (!unmet_reasons.empty()) unmet_reasons += "; ";
        unmet_reasons += verdict.reason;
      }
    }
    if (first_met) return met(std::move(*first_met), grounded);
    return unmet("none of " + std::to_string(any.conditions.size()) + " conditions met: " + unmet_reasons);
  }

  GoalVerdict operator()(const goal::ToolReceiptsGrounded&) const {
    return gathered(inputs.receipts_grounded, "tool claims are grounded against the receipts",
                    "tool claims are NOT grounded \u2014 hallucinated tool use detected",
                    "tool-receipt grounding was not gathered");
  }

  GoalVerdict operator()(const goal::PlanAchieved&) const {
    return gathered(inputs.plan_achieved, "plan check reports the goal facts achieved",
                    "plan check reports the goal facts are not yet achieved", "plan check was not gathered");
  }

  GoalVerdict operator()(const goal::StateConsistent&) const {
    return gathered(inputs.state_consistent, "shared state is transactionally consistent",
                    "shared state is inconsistent (unresolved conflict / drift)",
                    "state consistency was not gathered");
  }

  GoalVerdict operator()(const goal::StatePredicate& predicate) const {
    const auto it = inputs.state.find(predicate.key);
    // A missing key is unmet even when the expected value is JSON null; absence and null are not
    // the same.
    if (it == inputs.state.end()) return unmet("state key '" + predicate.key + "' is not present");
    const std::string expected = kiv::json::to_string(predicate.equals);
    if (goal_values_equal(it->second, predicate.equals)) return met("state['" + predicate.key + "'] == " + expected);
    return unmet("state['" + predicate.key + "'] is " + kiv::json::to_string(it->second) + ", expected " + expected);
  }

  GoalVerdict operator()(const goal::Command& command) const {
    const auto it = inputs.command_exits.find(command.id);
    if (it == inputs.command_exits.end()) return unmet("command check '" + command.id + "' was not run");
    // The exit code is compared with expect_exit rather than with zero, so a condition can require
    // a command to fail.
    if (it->second == command.expect_exit) {
      return met("command '" + command.id + "' exited " + std::to_string(it->second));
    }
    return unmet("command '" + command.id + "' exited " + std::to_string(it->second) + ", expected " +
                 std::to_string(command.expect_exit));
  }

  GoalVerdict operator()(const goal::ModelJudge& judge) const {
    const auto it = inputs.model_verdicts.find(judge.id);
    if (it == inputs.model_verdicts.end()) return unmet("model judge '" + judge.id + "' returned no verdict");
    // The only leaf that yields met without grounding. A negative answer goes through unmet() and
    // so counts as grounded.
    if (it->second) return met("model judge '" + judge.id + "' says met (UNGROUNDED \u2014 transcript-only)", false);
    return unmet("model judge '" + judge.id + "' says not yet met");
  }
};

}  // namespace

bool goal_values_equal(const Value& current, const Value& expected) {
  // Two numbers are compared as doubles, so 1 equals 1.0 however each is stored. This applies at
  // the top level only; numbers inside arrays or objects follow Value's own equality.
  if (current.is_number() && expected.is_number()) return current.as_f64() == expected.as_f64();
  return current == expected;
}

GoalVerdict evaluate_goal_condition(const GoalCondition& condition, const GoalInputs& inputs) {
  // The cast presents the condition as its underlying variant for std::visit. Recursion is as deep
  // as the conditions are nested.
  return std::visit(Evaluator{inputs}, static_cast<const GoalCondition::variant&>(condition));
}

GoalVerdict evaluate_goal_verdict(const GoalCondition& condition, const GoalInputs& inputs) {
  GoalVerdict verdict = evaluate_goal_condition(condition, inputs);
  // Holds the rule that an unmet result is grounded at this entry point too, whatever the
  // evaluator returned.
  if (!verdict.met) verdict.grounded = true;
  return verdict;
}

}  // namespace kiv::verify
