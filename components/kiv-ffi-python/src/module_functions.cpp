// The module-level functions: one row per entry; bodies live with their family.
#include "bodies.hpp"
#include "entries.hpp"
#include "kiv/ffi_python/binding.hpp"

namespace kiv::ffi_python {
namespace {

constexpr EntryDef kModuleFunctions[] = {
    entry<&body::execute>(
        "execute",
        "Run an action proposal in this process and return its ProposalResult as JSON text.\n\n"
        "Every tool call that is not built in goes to tool_fn(name, parameters_json), which must\n"
        "return the tool's result as JSON text. Each call gets a fresh engine: state, events and\n"
        "caches do not carry over between calls. The interpreter lock is released while the\n"
        "proposal runs and taken only around each call of tool_fn."),
    entry<&body::verify>(
        "verify",
        "Verify an action proposal statically and return the VerificationResult as JSON text:\n"
        "issues, the simulated final state, execution levels, write conflicts and evidence."),
    entry<&body::simulate>("simulate", "The final state of a symbolic run of the proposal, as a JSON object."),
    entry<&body::simulate_monte_carlo>(
        "simulate_monte_carlo",
        "Seeded rollouts of the proposal in which tools may fail and failures cascade; returns the\n"
        "MonteCarloReport as JSON text."),
    entry<&body::optimize>("optimize",
                           "The proposal without state dependencies on keys that no action writes."),
    entry<&body::equivalent>("equivalent",
                             "Whether two proposals reach equal states from the built-in probe states."),
    entry<&body::protocol_version>("protocol_version", "The version of the wire protocol spoken with the kiv daemon."),
    entry<&body::gate_skill_deployment>(
        "gate_skill_deployment",
        "Cap the tier a skill may be deployed with by its provenance; returns the\n"
        "SkillDeploymentDecision as JSON."),
    entry<&body::check_plan>("check_plan",
                             "Sequential feasibility of a plan of abstract steps; returns the PlanCheckReport."),
    entry<&body::evaluate_goal>("evaluate_goal",
                                "Evaluate a goal condition over gathered evidence; returns the GoalVerdict."),
    entry<&body::crdt_merge>(
        "crdt_merge",
        "Merge replicas of a CRDT shared state with strong eventual consistency; replicas_json is\n"
        "a JSON array of LWW maps. Returns {registers, state}."),
    entry<&body::crdt_export>(
        "crdt_export",
        "Export a device's or agent's state snapshot as an LWW map for replication, ready to feed\n"
        "crdt_merge; versions_json maps keys to versions (0 when missing)."),
    entry<&body::crdt_merge_claims>(
        "crdt_merge_claims",
        "Merge replicas of a first-claim-wins claim registry for multi-agent task coordination.\n"
        "Returns {owners, registry}."),
    entry<&body::harness_metrics>(
        "harness_metrics",
        "Harness-level evaluation metrics from a JSON Lines event-log tail; unreadable lines are\n"
        "counted in parse_errors."),
    entry<&body::verify_tool_receipts>(
        "verify_tool_receipts",
        "Cross-check a model's claims about tool use (claims_json) against the runtime's tool\n"
        "receipts (receipts_json). window_complete tells whether the receipts cover the whole\n"
        "window the claims speak of. Returns the GroundingReport as JSON."),
    entry<&body::diagnose_harness_interventions>(
        "diagnose_harness_interventions",
        "Recurring interaction failures of a JSON Lines event-log tail turned into typed, reusable\n"
        "fixes; min_occurrences is the recurrence threshold (2 asks for recurring failures)."),
    entry<&body::permission_classify>(
        "permission_classify",
        "The minimum permission tier of each action of a proposal, as a JSON array of\n"
        "{action_id, required_tier, tool} in action order."),
    entry<&body::permission_evaluate>(
        "permission_evaluate",
        "Evaluate each action of a proposal against a granted standing tier, consulting the\n"
        "approval ledger at ledger_path when one is given (a missing file is an empty ledger;\n"
        "it is never written here). Returns a JSON array of decisions with action_id and\n"
        "fingerprint. Tier names: read_only, sandbox_edit, full_access (or read, readonly,\n"
        "edit, sandbox, full)."),
    entry<&body::permission_record_decision>(
        "permission_record_decision",
        "Append a durable approve (approve=True) or reject decision for the operation an action\n"
        "represents to the approval ledger at ledger_path and return the stored ApprovalRecord."),
    entry<&body::permission_record_for_fingerprint>(
        "permission_record_for_fingerprint",
        "The same as permission_record_decision, keyed by an explicit fingerprint with an\n"
        "annotating tier."),
    entry<&body::rank_proposals>("rank_proposals",
                                 "Score candidate proposals and return them best first as a JSON array."),
};

}  // namespace

std::span<PyMethodDef> module_function_table() {
  auto& table = method_table<kModuleFunctions, std::size(kModuleFunctions)>();
  return {table.methods.data(), table.methods.size() - 1};
}

}  // namespace kiv::ffi_python
