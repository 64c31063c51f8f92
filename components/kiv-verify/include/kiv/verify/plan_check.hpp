// The symbolic plan check: a STRIPS-style plan of steps (facts needed, added
// and deleted) run in order over a set of facts.
//
// `check_plan` reports every precondition that the preceding steps did not
// establish (tested before the step's own effects), every goal fact missing
// at the end, and the final facts in ascending byte order. A step's effects
// apply whether or not its preconditions held: deletions first, then
// additions. Facts are opaque strings compared byte by byte.
//
// JSON: PlanCheckRequest {initial, steps, goal} and PlanStep {id,
// preconditions, add_effects, del_effects} read with every member but the
// step's `id` defaulted to an empty list (also in the array form).
// PlanCheckReport writes as {valid, defects, final_state}; a defect without a
// step is written without its `step` member.
//
// Records are plain values; `check_plan` is pure and may run on any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kiv/json/codec.hpp"

namespace kiv::verify {

struct PlanStep {
  std::string id;  // required
  std::vector<std::string> preconditions;
  std::vector<std::string> add_effects;
  std::vector<std::string> del_effects;

  bool operator==(const PlanStep&) const = default;
};

struct PlanCheckRequest {
  std::vector<std::string> initial;
  std::vector<PlanStep> steps;
  std::vector<std::string> goal;

  bool operator==(const PlanCheckRequest&) const = default;
};

enum class PlanDefectKind { unmet_precondition, goal_not_achieved };

struct PlanDefect {
  PlanDefectKind kind = PlanDefectKind::unmet_precondition;
  std::optional<std::string> step;  // none for goal_not_achieved
  std::string fact;
  std::string explanation;

  bool operator==(const PlanDefect&) const = default;
};

struct PlanCheckReport {
  bool valid = true;  // no defects
  std::vector<PlanDefect> defects;
  std::vector<std::string> final_state;

  bool operator==(const PlanCheckReport&) const = default;
};

KIV_JSON_DECLARE(PlanStep);
KIV_JSON_DECLARE(PlanCheckRequest);
KIV_JSON_DECLARE(PlanDefectKind);
KIV_JSON_DECLARE(PlanDefect);
KIV_JSON_DECLARE(PlanCheckReport);

PlanCheckReport check_plan(const PlanCheckRequest& request);

}  // namespace kiv::verify
