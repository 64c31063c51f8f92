/*
 * Binds event payload structs to their JSON form, pairing each key with a pointer to the member
 * that holds its value. The execution code fills a struct and hands it to the event emitter, so
 * these tables settle the key names that readers of the event log see. A key is a plain string,
 * independent of its member's name: renaming a member breaks compilation here, while changing a
 * key silently changes the recorded format.
 */
#include "kiv/engine/execution/event_payloads.hpp"

#include "kiv/json/record.hpp"

namespace kiv::engine::events {

using namespace kiv::json::dsl;

KIV_JSON_DEFINE(NoData, "NoData");
KIV_JSON_DEFINE(ActionRetrying, "ActionRetrying", field("attempt", &ActionRetrying::attempt));
// The key tool is left out when there is no tool, so readers must accept its absence; error,
// attempt and ok carry no such rule.
KIV_JSON_DEFINE(ActionFailed, "ActionFailed", field("error", &ActionFailed::error),
                field("attempt", &ActionFailed::attempt), field("ok", &ActionFailed::ok),
                field("tool", &ActionFailed::tool).skip_if_none());
// An absent result_count drops the key, whereas a count of 0 is still a value and is written.
KIV_JSON_DEFINE(ActionSucceeded, "ActionSucceeded", field("ok", &ActionSucceeded::ok),
                field("tool", &ActionSucceeded::tool).skip_if_none(),
                field("result_count", &ActionSucceeded::result_count).skip_if_none());
KIV_JSON_DEFINE(StateChanged, "StateChanged", field("changes", &StateChanged::changes));
KIV_JSON_DEFINE(ActionDeduplicated, "ActionDeduplicated",
                field("cached_action_id", &ActionDeduplicated::cached_action_id));
// Emitted before the pass checks its limits, so a plan of 12 actions refused under a maximum of 10
// still records an action_count of 12.
KIV_JSON_DEFINE(ProposalReceived, "ProposalReceived", field("source", &ProposalReceived::source),
                field("action_count", &ProposalReceived::action_count));
// After an abort, state holds the values from before the pass, limited to the tenant's keys when
// the scope names a tenant.
KIV_JSON_DEFINE(StateSnapshot, "StateSnapshot", field("state", &StateSnapshot::state));
// Emitted in one batch with StateSnapshot and after it, once the undo writes are done.
KIV_JSON_DEFINE(StateRollback, "StateRollback",
                field("rolled_back_to", &StateRollback::rolled_back_to));
// The two rules on claims work as a pair: empty claims are omitted on writing, and the default
// stands in for the missing key on reading.
KIV_JSON_DEFINE(SessionScope, "SessionScope",
                field("caller_id", &SessionScope::caller_id).skip_if_none(),
                field("tenant_id", &SessionScope::tenant_id).skip_if_none(),
                field("claims", &SessionScope::claims).or_default().skip_if_empty());
KIV_JSON_DEFINE(TrajectoryPersistError, "TrajectoryPersistError",
                field("trajectory_persist_error", &TrajectoryPersistError::trajectory_persist_error));
// The key here is the plural attempts, while the other replan payloads that carry a number use
// attempt.
KIV_JSON_DEFINE(ReplanExhausted, "ReplanExhausted", field("attempts", &ReplanExhausted::attempts));
KIV_JSON_DEFINE(ReplanCallbackFailed, "ReplanCallbackFailed",
                field("reason", &ReplanCallbackFailed::reason),
                field("error", &ReplanCallbackFailed::error),
                field("attempt", &ReplanCallbackFailed::attempt));
KIV_JSON_DEFINE(ReplanAttempted, "ReplanAttempted", field("attempt", &ReplanAttempted::attempt),
                field("failed_count", &ReplanAttempted::failed_count));
KIV_JSON_DEFINE(BranchDecision, "BranchDecision", field("branch", &BranchDecision::branch),
                field("reason", &BranchDecision::reason),
                field("attempt", &BranchDecision::attempt));
KIV_JSON_DEFINE(AlternativeRejected, "AlternativeRejected",
                field("alternative", &AlternativeRejected::alternative),
                field("reason", &AlternativeRejected::reason));
KIV_JSON_DEFINE(ReplanRejected, "ReplanRejected", field("error", &ReplanRejected::error),
                field("attempt", &ReplanRejected::attempt));
KIV_JSON_DEFINE(ReplanProposalReceived, "ReplanProposalReceived",
                field("attempt", &ReplanProposalReceived::attempt),
                field("new_action_count", &ReplanProposalReceived::new_action_count));
// With blocked optional, a missing key means no value was given, which differs from an explicit
// false.
KIV_JSON_DEFINE(AdmissionGateDecision, "AdmissionGateDecision",
                field("gate", &AdmissionGateDecision::gate),
                field("phase", &AdmissionGateDecision::phase),
                field("decision", &AdmissionGateDecision::decision),
                field("reason", &AdmissionGateDecision::reason).skip_if_none(),
                field("blocked", &AdmissionGateDecision::blocked).skip_if_none(),
                field("fingerprint", &AdmissionGateDecision::fingerprint).skip_if_none());
// Unlike in AdmissionGateDecision, fingerprint has no skip rule here.
KIV_JSON_DEFINE(ApprovalRecorded, "ApprovalRecorded",
                field("fingerprint", &ApprovalRecorded::fingerprint),
                field("gate", &ApprovalRecorded::gate),
                field("approval", &ApprovalRecorded::approval),
                field("applied", &ApprovalRecorded::applied));
// No field has a skip rule, so a zero figure is written out as 0.
KIV_JSON_DEFINE(Consolidated, "Consolidated", field("expired_pruned", &Consolidated::expired_pruned),
                field("superseded_gc", &Consolidated::superseded_gc),
                field("stale_embeddings_removed", &Consolidated::stale_embeddings_removed),
                field("nodes_embedded", &Consolidated::nodes_embedded),
                field("domains_evolved", &Consolidated::domains_evolved),
                field("total_nodes", &Consolidated::total_nodes),
                field("total_edges", &Consolidated::total_edges));
KIV_JSON_DEFINE(Candidate, "Candidate", field("candidate", &Candidate::candidate));
KIV_JSON_DEFINE(SkillDistilled, "SkillDistilled",
                field("skills_count", &SkillDistilled::skills_count),
                field("provisional_ingested", &SkillDistilled::provisional_ingested),
                field("skill_names", &SkillDistilled::skill_names));
KIV_JSON_DEFINE(EvolutionTriggered, "EvolutionTriggered",
                field("domain", &EvolutionTriggered::domain),
                field("new_skills", &EvolutionTriggered::new_skills));

}  // namespace kiv::engine::events
