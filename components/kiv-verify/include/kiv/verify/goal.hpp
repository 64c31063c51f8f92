// Goal conditions and their evaluation over gathered evidence.
//
// A GoalCondition is a tree: the composites "all_of" and "any_of" over nested
// conditions, and leaves that test one gathered input (tool-receipt
// grounding, the plan check, state consistency, a state key's value, a
// command's exit status, a model judge's verdict). `evaluate_goal_condition`
// decides a condition over GoalInputs and says why; a met outcome that rests
// on a model judge is flagged as not grounded. Missing evidence makes a leaf
// unmet; there is no error path.
//
// JSON (kiv::json::read / from_value): GoalCondition is tagged by "kind"
// (anywhere in the object; or the array form [tag, members...]); nested
// conditions inside "conditions" also take the tag as the variant's position
// (0 "all_of" ... 7 "model_judge"). GoalInputs and GoalEvalRequest default
// every member but `condition`. GoalVerdict writes as {met, grounded, reason}.
//
// Records are plain values owning their members. The functions are pure and
// may run on any thread concurrently.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"
#include "kiv/verify/simulated_state.hpp"

namespace kiv::verify {

struct GoalCondition;

namespace goal {
struct AllOf {
  std::vector<GoalCondition> conditions;
};
struct AnyOf {
  std::vector<GoalCondition> conditions;
};
struct ToolReceiptsGrounded {};
struct PlanAchieved {};
struct StateConsistent {};
struct StatePredicate {
  std::string key;
  kiv::json::Value equals;  // null included
};
struct Command {
  std::string id;
  std::int32_t expect_exit = 0;
};
struct ModelJudge {
  std::string id;
};
}  // namespace goal

// A condition is one of the variants above; being recursive, it is a type of
// its own deriving from the variant. Visit it as its base:
// std::visit(f, static_cast<const GoalCondition::variant&>(condition)).
struct GoalCondition
    : std::variant<goal::AllOf, goal::AnyOf, goal::ToolReceiptsGrounded, goal::PlanAchieved, goal::StateConsistent,
                   goal::StatePredicate, goal::Command, goal::ModelJudge> {
  using variant::variant;
};

struct GoalInputs {
  std::optional<bool> receipts_grounded;  // none: not gathered
  std::optional<bool> plan_achieved;
  std::optional<bool> state_consistent;
  StateMap state;
  std::map<std::string, std::int32_t, std::less<>> command_exits;
  std::map<std::string, bool, std::less<>> model_verdicts;
};

struct GoalEvalRequest {
  GoalCondition condition;
  GoalInputs inputs;
};

struct GoalVerdict {
  bool met = false;
  // False only when met rests on a model judge's verdict.
  bool grounded = true;
  std::string reason;

  bool operator==(const GoalVerdict&) const = default;
};

namespace goal {
KIV_JSON_DECLARE(AllOf);
KIV_JSON_DECLARE(AnyOf);
KIV_JSON_DECLARE(ToolReceiptsGrounded);
KIV_JSON_DECLARE(PlanAchieved);
KIV_JSON_DECLARE(StateConsistent);
KIV_JSON_DECLARE(StatePredicate);
KIV_JSON_DECLARE(Command);
KIV_JSON_DECLARE(ModelJudge);
}  // namespace goal
KIV_JSON_DECLARE(GoalCondition);
KIV_JSON_DECLARE(GoalInputs);
KIV_JSON_DECLARE(GoalEvalRequest);
KIV_JSON_DECLARE(GoalVerdict);

// The recursive evaluator. "all_of" stops at the first unmet condition and
// returns its outcome; "any_of" evaluates every condition and is met with
// the reason of the first met one, grounded when any met one is.
GoalVerdict evaluate_goal_condition(const GoalCondition& condition, const GoalInputs& inputs);

// evaluate_goal_condition with `grounded` forced true for unmet verdicts.
GoalVerdict evaluate_goal_verdict(const GoalCondition& condition, const GoalInputs& inputs);

// Whether a state value satisfies a state predicate's `equals`: two numbers
// compare as f64 (2 equals 2.0); anything else by exact JSON equality.
bool goal_values_equal(const kiv::json::Value& current, const kiv::json::Value& expected);

}  // namespace kiv::verify
