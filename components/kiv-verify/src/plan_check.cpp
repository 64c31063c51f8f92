/*
 * Checks a plan by replaying its steps in order over a set of facts, starting from the initial
 * ones. Missing preconditions and unreached goal facts are collected as defects rather than ending
 * the check, so one pass reports them all.
 */
#include "kiv/verify/plan_check.hpp"

#include <set>

#include "kiv/json/record.hpp"

namespace kiv::verify {

KIV_JSON_DEFINE(PlanStep, "PlanStep",
                field("id", &PlanStep::id),
                field("preconditions", &PlanStep::preconditions).or_default(),
                field("add_effects", &PlanStep::add_effects).or_default(),
                field("del_effects", &PlanStep::del_effects).or_default());

KIV_JSON_DEFINE(PlanCheckRequest, "PlanCheckRequest",
                field("initial", &PlanCheckRequest::initial).or_default(),
                field("steps", &PlanCheckRequest::steps).or_default(),
                field("goal", &PlanCheckRequest::goal).or_default());

KIV_JSON_DEFINE_ENUM(PlanDefectKind, "PlanDefectKind",
                     {PlanDefectKind::unmet_precondition, "unmet_precondition"},
                     {PlanDefectKind::goal_not_achieved, "goal_not_achieved"});

// step is left out of the output when empty, as it is for goal defects, which belong to no single
// step.
KIV_JSON_DEFINE(PlanDefect, "PlanDefect",
                field("kind", &PlanDefect::kind),
                field("step", &PlanDefect::step).or_default().skip_if_none(),
                field("fact", &PlanDefect::fact),
                field("explanation", &PlanDefect::explanation));

KIV_JSON_DEFINE(PlanCheckReport, "PlanCheckReport",
                field("valid", &PlanCheckReport::valid),
                field("defects", &PlanCheckReport::defects),
                field("final_state", &PlanCheckReport::final_state));

PlanCheckReport check_plan(const PlanCheckRequest& request) {
  // The set drops duplicate initial facts and keeps the rest sorted, which also fixes the order of
  // final_state.
  std::set<std::string, std::less<>> facts(request.initial.begin(), request.initial.end());
  PlanCheckReport report;
  for (const PlanStep& step : request.steps) {
    for (const std::string& fact : step.preconditions) {
      // A step with unmet preconditions still applies its effects below, so later steps aren't
      // blamed for the same gap. From {a}, a step needing b and adding c gives one defect and the
      // state {a, c}.
      if (facts.contains(fact)) continue;
      report.defects.push_back(PlanDefect{PlanDefectKind::unmet_precondition, step.id, fact,
                                          "step '" + step.id + "' requires '" + fact +
                                              "', which is not established by the preceding steps"});
    }
    // Deletes go before adds, so a fact listed in both holds after the step.
    for (const std::string& fact : step.del_effects) facts.erase(fact);
    for (const std::string& fact : step.add_effects) facts.insert(fact);
  }
  for (const std::string& fact : request.goal) {
    if (facts.contains(fact)) continue;
    report.defects.push_back(PlanDefect{PlanDefectKind::goal_not_achieved, std::nullopt, fact,
                                        "goal fact '" + fact + "' does not hold after the plan finishes"});
  }
  // An empty plan is valid if the initial facts already cover the goal.
  report.valid = report.defects.empty();
  report.final_state.assign(facts.begin(), facts.end());
  return report;
}

}  // namespace kiv::verify
