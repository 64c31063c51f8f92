// Codecs of the result and outcome records and the operations on them.
#include "kiv/ir/result.hpp"

#include <algorithm>
#include <utility>

#include "kiv/json/record.hpp"

namespace kiv::ir {


// The strings are the JSON spelling of each status, so changing one breaks the reading of JSON
// already written with it.
KIV_JSON_DEFINE_ENUM(ActionStatus, "ActionStatus",
                     {ActionStatus::proposed, "proposed"},
                     {ActionStatus::validated, "validated"},
                     {ActionStatus::rejected, "rejected"},
                     {ActionStatus::executing, "executing"},
                     {ActionStatus::succeeded, "succeeded"},
                     {ActionStatus::failed, "failed"},
                     {ActionStatus::skipped, "skipped"});

KIV_JSON_DEFINE_ENUM(OutcomeStatus, "OutcomeStatus",
                     {OutcomeStatus::success, "success"},
                     {OutcomeStatus::partial_success, "partial_success"},
                     {OutcomeStatus::give_up, "give_up"},
                     {OutcomeStatus::timeout, "timeout"},
                     {OutcomeStatus::failure, "failure"},
                     {OutcomeStatus::done, "done"});

KIV_JSON_DEFINE_ENUM(EvidenceKind, "EvidenceKind",
                     {EvidenceKind::self_assessment, "self_assessment"},
                     {EvidenceKind::tool_result, "tool_result"},
                     {EvidenceKind::state_change, "state_change"},
                     {EvidenceKind::external_verification, "external_verification"},
                     {EvidenceKind::stop_reason, "stop_reason"},
                     {EvidenceKind::evaluator, "evaluator"});

// `action_id` and `status` must be present; {"action_id": "a1", "status": "failed"} is a complete
// record. An absent `timestamp` becomes the time of reading.
KIV_JSON_DEFINE(ActionResult, "ActionResult",
                field("action_id", &ActionResult::action_id),
                field("status", &ActionResult::status),
                field("output", &ActionResult::output).or_default().skip_if_none(),
                field("error", &ActionResult::error).or_default().skip_if_none(),
                field("state_changes", &ActionResult::state_changes).or_default(),
                field("duration_ms", &ActionResult::duration_ms).or_default().skip_if_none(),
                field("timestamp", &ActionResult::timestamp).default_fn(&kiv::json::now));

// `actions_rejected` is the one counter that may be absent. The others are required, so an empty
// object is refused as a cost summary.
KIV_JSON_DEFINE(CostSummary, "CostSummary",
                field("tool_calls", &CostSummary::tool_calls),
                field("actions_executed", &CostSummary::actions_executed),
                field("actions_rejected", &CostSummary::actions_rejected).or_default(),
                field("actions_skipped", &CostSummary::actions_skipped),
                field("total_duration_ms", &CostSummary::total_duration_ms),
                field("retries", &CostSummary::retries));

// Leaving `cost` out gives a default summary, but a `cost` that is present must satisfy the
// `CostSummary` codec in full: {"proposal_id": "p"} reads, while adding "cost": {} makes it fail.
KIV_JSON_DEFINE(ProposalResult, "ProposalResult",
                field("proposal_id", &ProposalResult::proposal_id),
                field("results", &ProposalResult::results).or_default(),
                field("cost", &ProposalResult::cost).or_default());

KIV_JSON_DEFINE(Evidence, "Evidence",
                field("kind", &Evidence::kind),
                field("description", &Evidence::description),
                field("data", &Evidence::data).or_default());

// Every metric has a default, so an empty object reads, unlike an empty `CostSummary`.
KIV_JSON_DEFINE(OutcomeMetrics, "OutcomeMetrics",
                field("turns", &OutcomeMetrics::turns).or_default(),
                field("tool_calls", &OutcomeMetrics::tool_calls).or_default(),
                field("duration_ms", &OutcomeMetrics::duration_ms).or_default(),
                field("retries", &OutcomeMetrics::retries).or_default(),
                field("actions_succeeded", &OutcomeMetrics::actions_succeeded).or_default(),
                field("actions_failed", &OutcomeMetrics::actions_failed).or_default());

// `status` alone is required. Without `metrics` the record gets the default metrics, and without
// `evidence` an empty list.
KIV_JSON_DEFINE(AgentOutcome, "AgentOutcome",
                field("status", &AgentOutcome::status),
                field("summary", &AgentOutcome::summary).or_default(),
                field("evidence", &AgentOutcome::evidence).or_default(),
                field("metrics", &AgentOutcome::metrics).or_default(),
                field("timestamp", &AgentOutcome::timestamp).default_fn(&kiv::json::now));

// An empty result list counts as success, because `all_of` is true for an empty range. Any status
// other than succeeded makes the answer false, including skipped and rejected.
bool all_actions_succeeded(const ProposalResult& result) {
  return std::all_of(result.results.begin(), result.results.end(),
                     [](const ActionResult& r) { return r.status == ActionStatus::succeeded; });
}

// The summary is stored twice: as the outcome's own summary and as the description of a single
// self-assessment evidence entry.
AgentOutcome give_up_outcome(std::string summary) {
  AgentOutcome outcome;
  outcome.status = OutcomeStatus::give_up;
  // This copies `summary` and must come before the move below, which would otherwise leave the
  // evidence with an unspecified text.
  outcome.evidence.push_back(Evidence{EvidenceKind::self_assessment, summary, std::nullopt});
  outcome.summary = std::move(summary);
  // The codec's default for `timestamp` applies when JSON is read, so an outcome built in code has
  // to set it itself.
  outcome.timestamp = kiv::json::now();
  return outcome;
}

// Takes the outcome by value and returns it with the entry added last, so a caller's own object is
// unchanged unless it is moved in. Calls can be nested: applied to the result of
// `give_up_outcome`, it yields two entries, the self-assessment first.
AgentOutcome with_evidence(AgentOutcome outcome, Evidence evidence) {
  outcome.evidence.push_back(std::move(evidence));
  return outcome;
}

}  // namespace kiv::ir
