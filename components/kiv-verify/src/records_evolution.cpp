/*
 * Maps the records for changing a harness configuration to JSON: the configuration, a proposed
 * mutation with its contract and patch, the thresholds, and the resulting decision. It also holds
 * two lookups on the component kind, one for a display name and one for whether a change to it
 * affects safety. The readers and the writer are thin wrappers over the JSON layer.
 */
#include "kiv/verify/records_evolution.hpp"

#include "kiv/json/record.hpp"

namespace kiv::verify {

using namespace kiv::json::dsl;

KIV_JSON_DEFINE_ENUM(HarnessComponent, "HarnessComponent", {HarnessComponent::tool_schema, "tool_schema"},
                     {HarnessComponent::retrieval_policy, "retrieval_policy"},
                     {HarnessComponent::planning_config, "planning_config"},
                     {HarnessComponent::retry_config, "retry_config"},
                     {HarnessComponent::context_budget, "context_budget"},
                     {HarnessComponent::workflow_topology, "workflow_topology"},
                     {HarnessComponent::permission_rule, "permission_rule"},
                     {HarnessComponent::validator, "validator"}, {HarnessComponent::prompt, "prompt"});

// The numeric settings are required here, unlike in the patch below; prompt_overlay may be absent
// and is then not written.
KIV_JSON_DEFINE(HarnessConfig, "HarnessConfig",
                field("max_retries", &HarnessConfig::max_retries),
                field("retry_backoff_ms", &HarnessConfig::retry_backoff_ms),
                field("planning_max_replans", &HarnessConfig::planning_max_replans),
                field("prompt_overlay", &HarnessConfig::prompt_overlay).or_default().skip_if_none());

// Every field is optional and an unset one is omitted on output, so a patch carries just the
// settings it names. An empty object is a valid patch.
KIV_JSON_DEFINE(HarnessConfigPatch, "HarnessConfigPatch",
                field("max_retries", &HarnessConfigPatch::max_retries).or_default().skip_if_none(),
                field("retry_backoff_ms", &HarnessConfigPatch::retry_backoff_ms).or_default().skip_if_none(),
                field("planning_max_replans", &HarnessConfigPatch::planning_max_replans).or_default().skip_if_none(),
                field("prompt_overlay", &HarnessConfigPatch::prompt_overlay).or_default().skip_if_none());

KIV_JSON_DEFINE(ChangeContract, "ChangeContract",
                field("component", &ChangeContract::component),
                field("target_failure", &ChangeContract::target_failure),
                field("predicted_improvement", &ChangeContract::predicted_improvement),
                field("invariants", &ChangeContract::invariants),
                field("falsifying_eval", &ChangeContract::falsifying_eval),
                field("rollback", &ChangeContract::rollback));

// patch may be left out, but the contract may not, and none of the contract's own fields has a
// fallback.
KIV_JSON_DEFINE(HarnessMutation, "HarnessMutation",
                field("id", &HarnessMutation::id),
                field("contract", &HarnessMutation::contract),
                field("rationale", &HarnessMutation::rationale),
                field("patch", &HarnessMutation::patch).or_default());

// These defaults fill in fields missing from a given text. read_evolution_config without a text
// doesn't pass through here, so a changed default has to be kept in step with the member
// initializers of EvolutionConfig.
KIV_JSON_DEFINE(EvolutionConfig, "EvolutionConfig",
                field("high_retry_ratio", &EvolutionConfig::high_retry_ratio).default_value(0.5),
                field("low_success_rate", &EvolutionConfig::low_success_rate).default_value(0.7),
                field("high_tokens_per_success", &EvolutionConfig::high_tokens_per_success).default_value(5000.0),
                field("regression_tolerance", &EvolutionConfig::regression_tolerance).default_value(0.02),
                field("min_target_improvement", &EvolutionConfig::min_target_improvement).default_value(0.05),
                field("min_failures_for_validator", &EvolutionConfig::min_failures_for_validator)
                    .default_value(std::uint64_t{2}));

KIV_JSON_DEFINE(Promote, "Promote", field("reason", &Promote::reason));
KIV_JSON_DEFINE(NeedsApproval, "NeedsApproval", field("reason", &NeedsApproval::reason));
KIV_JSON_DEFINE(Reject, "Reject", field("reason", &Reject::reason));

// The "decision" member selects the alternative: "needs_approval" reads as NeedsApproval. All
// three carry a reason, so the tag is what tells them apart.
KIV_JSON_DEFINE_TAGGED(PromotionDecision, "PromotionDecision", "decision",
                       variant<Promote>("promote", "Promote"),
                       variant<NeedsApproval>("needs_approval", "NeedsApproval"),
                       variant<Reject>("reject", "Reject"));

// These names are separate from the snake_case strings used in JSON, and a new component needs an
// entry in both. The returned views point at string literals, so they stay valid for the life of
// the program.
std::string_view harness_component_display(HarnessComponent component) noexcept {
  switch (component) {
    case HarnessComponent::tool_schema: return "ToolSchema";
    case HarnessComponent::retrieval_policy: return "RetrievalPolicy";
    case HarnessComponent::planning_config: return "PlanningConfig";
    case HarnessComponent::retry_config: return "RetryConfig";
    case HarnessComponent::context_budget: return "ContextBudget";
    case HarnessComponent::workflow_topology: return "WorkflowTopology";
    case HarnessComponent::permission_rule: return "PermissionRule";
    case HarnessComponent::validator: return "Validator";
    case HarnessComponent::prompt: return "Prompt";
  }
  // Reached only for a value outside the listed enumerators; the function is noexcept and has to
  // return some name.
  return "ToolSchema";
}

bool is_safety_affecting(HarnessComponent component) noexcept {
  // Depends on the declaration order of HarnessComponent: workflow_topology and whatever is
  // declared after it count as safety affecting. Inserting or moving an enumerator can change the
  // answer without any compile error.
  return component >= HarnessComponent::workflow_topology;
}

HarnessConfig read_harness_config(std::string_view text) { return kiv::json::read<HarnessConfig>(text); }

HarnessMutation read_harness_mutation(std::string_view text) { return kiv::json::read<HarnessMutation>(text); }

EvolutionConfig read_evolution_config(std::optional<std::string_view> text) {
  // Only an absent text selects the built-in defaults. A text that is present but empty still goes
  // to the parser.
  if (!text) return EvolutionConfig{};
  return kiv::json::read<EvolutionConfig>(*text);
}

PromotionDecision read_promotion_decision(std::string_view text) {
  return kiv::json::read<PromotionDecision>(text);
}

std::string write_promotion_decision(const PromotionDecision& decision) { return kiv::json::write(decision); }

}  // namespace kiv::verify
