/*
 * Puts the transaction, intent, information flow, concurrency and workflow graph checks behind
 * functions that take and return JSON. Intent and information flow go in three steps: a check
 * writes a report, a gate turns the report and a policy into a decision, and enforcement weighs
 * the decision against approval records. Concurrency stops after the gate. The caller carries each
 * result to the next step as text, since no state is kept here between calls. Arguments are
 * decoded in order, and the first failure is returned before any check runs.
 */
#include "kiv/ffi_common/verify_gates.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "kiv/engine/gates/gate_enforcement.hpp"
#include "kiv/engine/gates/ledger.hpp"
#include "kiv/engine/gates/permission_tier.hpp"
#include "kiv/engine/gates/skill_gate.hpp"
#include "kiv/ffi_common/bridge.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/verify/concurrency.hpp"
#include "kiv/verify/dag.hpp"
#include "kiv/verify/infoflow.hpp"
#include "kiv/verify/intent.hpp"
#include "kiv/verify/transaction.hpp"

namespace kiv::ffi_common {
namespace {

// A ledger for this call only, holding the given approval records in array order (a later
// record of one fingerprint replacing an earlier one).
Result<engine::ApprovalLedger> approvals_ledger(std::optional<std::string_view> approvals_json) {
  auto records = decode_optional<std::vector<engine::ApprovalRecord>>(approvals_json, "approvals");
  if (!records) return std::move(records).error();
  engine::ApprovalLedger ledger = engine::new_in_memory_ledger();
  // Absent approvals give an empty ledger rather than an error, so enforcement then runs with no
  // approval on record.
  if (*records) {
    for (engine::ApprovalRecord& record : **records) {
      try {
        // The record is moved out of the decoded list, which is not used again.
        engine::write_approval_record(ledger, std::move(record));
      } catch (const std::exception& e) {
        // One record that cannot be written fails the whole call, so a decision is not enforced
        // against a partly filled ledger.
        return value_error(std::string("record approval: ") + e.what());
      }
    }
  }
  return ledger;
}

// Serves both transaction checks, so they decode the shared arguments alike and differ only in
// whether predictions are given.
BridgeResult transaction_report(std::string_view proposal_json, std::optional<std::string_view> versions_json,
                                std::optional<std::string_view> state_json,
                                std::optional<std::string_view> predictions_json) {
  auto proposal = decode<ir::ActionProposal>(proposal_json, "proposal");
  if (!proposal) return std::move(proposal).error();
  auto versions = decode_optional<verify::VersionsMap>(versions_json, "versions");
  if (!versions) return std::move(versions).error();
  auto state = decode_optional<verify::StateMap>(state_json, "state");
  if (!state) return std::move(state).error();
  const verify::VersionsMap no_versions;
  // A reference, to avoid copying the map. It may point at no_versions, which is why that empty
  // map is a named local living to the end of the function.
  const verify::VersionsMap& current = *versions ? **versions : no_versions;
  // Null tells the checker that no state was given, which stays distinct from a state with no
  // entries. Missing versions, by contrast, are treated as an empty map.
  const verify::StateMap* values = *state ? &**state : nullptr;
  // The predictions are decoded last, so faults in the proposal, versions or state are reported
  // before faults in the predictions.
  if (!predictions_json) return write_json(verify::check_transaction_conflicts(*proposal, current, values));
  auto predictions = decode<verify::PredictedWriteKeys>(*predictions_json, "predictions");
  if (!predictions) return std::move(predictions).error();
  return write_json(verify::check_transaction_conflicts_with_predictions(*proposal, *predictions, current, values));
}

}  // namespace

BridgeResult transaction_check_json(std::string_view proposal_json, std::optional<std::string_view> versions_json,
                                    std::optional<std::string_view> state_json) {
  return transaction_report(proposal_json, versions_json, state_json, std::nullopt);
}

// The predictions are required here. Even an empty text arrives as a present value and is decoded,
// so it does not fall back to the check without predictions.
BridgeResult transaction_check_with_predictions_json(std::string_view proposal_json,
                                                     std::optional<std::string_view> versions_json,
                                                     std::optional<std::string_view> state_json,
                                                     std::string_view predictions_json) {
  return transaction_report(proposal_json, versions_json, state_json, predictions_json);
}

// Takes actions that the caller has already described in the form evaluate_intent expects;
// check_intent_plan_json derives them from a plan instead.
BridgeResult check_intent_json(std::string_view request_json) {
  auto request = decode<verify::IntentCheckRequest>(request_json, "request");
  if (!request) return std::move(request).error();
  return write_json(verify::evaluate_intent(request->intent, request->actions));
}

BridgeResult check_intent_plan_json(std::string_view request_json) {
  auto request = decode<verify::IntentPlanRequest>(request_json, "request");
  if (!request) return std::move(request).error();
  // The two lists become sets for the derivation, so the order in which the request names tools
  // and ids does not matter.
  const verify::NameSet tools(request->untrusted_tools.begin(), request->untrusted_tools.end());
  const verify::NameSet ids(request->untrusted_ids.begin(), request->untrusted_ids.end());
  // The derived actions then pass through the same evaluation as in check_intent_json, so both
  // ways give the same kind of report for intent_gate_json's input.
  const auto actions = verify::derive_intent_actions(request->actions, tools, ids);
  return write_json(verify::evaluate_intent(request->intent, actions));
}

// Expects the report that either intent check writes. The arrow reaches through the Result to the
// optional policy, so value_or supplies a default policy only when none was given; a malformed
// policy has already returned as an error.
BridgeResult gate_intent_json(std::string_view report_json, std::optional<std::string_view> gate_policy_json) {
  auto report = decode<verify::IntentReport>(report_json, "report");
  if (!report) return std::move(report).error();
  auto policy = decode_optional<verify::IntentGatePolicy>(gate_policy_json, "gate policy");
  if (!policy) return std::move(policy).error();
  return write_json(verify::intent_gate(*report, policy->value_or(verify::IntentGatePolicy{})));
}

// Expects the decision written by gate_intent_json. The ledger is made for this call and dropped
// after it, so approvals must be sent again each time.
BridgeResult enforce_intent_json(std::string_view decision_json, std::optional<std::string_view> approvals_json) {
  auto decision = decode<verify::IntentGateDecision>(decision_json, "decision");
  if (!decision) return std::move(decision).error();
  auto ledger = approvals_ledger(approvals_json);
  if (!ledger) return std::move(ledger).error();
  return write_json(engine::enforce_intent_gate(*decision, *ledger));
}

// Labels are required, while the flow policy may be left out and then takes its defaults. The
// resulting report is what gate_information_flow_json reads.
BridgeResult check_information_flow_json(std::string_view proposal_json, std::string_view labels_json,
                                         std::optional<std::string_view> policy_json) {
  auto proposal = decode<ir::ActionProposal>(proposal_json, "proposal");
  if (!proposal) return std::move(proposal).error();
  auto labels = decode<verify::ToolLabelsMap>(labels_json, "labels");
  if (!labels) return std::move(labels).error();
  auto policy = decode_optional<verify::FlowPolicy>(policy_json, "policy");
  if (!policy) return std::move(policy).error();
  return write_json(verify::check_information_flow(*proposal, *labels, policy->value_or(verify::FlowPolicy{})));
}

// Its policy is a FlowGatePolicy, a different type from the FlowPolicy of the check before it, so
// the two policy documents are not interchangeable.
BridgeResult gate_information_flow_json(std::string_view report_json,
                                        std::optional<std::string_view> gate_policy_json) {
  auto report = decode<verify::FlowReport>(report_json, "report");
  if (!report) return std::move(report).error();
  auto policy = decode_optional<verify::FlowGatePolicy>(gate_policy_json, "gate policy");
  if (!policy) return std::move(policy).error();
  return write_json(verify::flow_gate(*report, policy->value_or(verify::FlowGatePolicy{})));
}

// Mirrors enforce_intent_json, with the same handling of approvals, but for a decision made by the
// flow gate.
BridgeResult enforce_information_flow_json(std::string_view decision_json,
                                           std::optional<std::string_view> approvals_json) {
  auto decision = decode<verify::FlowGateDecision>(decision_json, "decision");
  if (!decision) return std::move(decision).error();
  auto ledger = approvals_ledger(approvals_json);
  if (!ledger) return std::move(ledger).error();
  return write_json(engine::enforce_flow_gate(*decision, *ledger));
}

// The operations are passed on in array order, and an empty array is still analysed and gives a
// report.
BridgeResult analyze_concurrency_json(std::string_view ops_json) {
  auto ops = decode<std::vector<verify::AgentOp>>(ops_json, "ops");
  if (!ops) return std::move(ops).error();
  return write_json(verify::detect_concurrency_anomalies(*ops));
}

// Reads the report from analyze_concurrency_json and falls back to the default policy when none is
// given.
BridgeResult gate_concurrency_json(std::string_view report_json, std::optional<std::string_view> policy_json) {
  auto report = decode<verify::ConcurrencyReport>(report_json, "report");
  if (!report) return std::move(report).error();
  auto policy = decode_optional<verify::ConcurrencyGatePolicy>(policy_json, "policy");
  if (!policy) return std::move(policy).error();
  return write_json(verify::concurrency_gate(*report, policy->value_or(verify::ConcurrencyGatePolicy{})));
}

namespace {
// The one reader of a workflow graph argument, so both graph checks fail alike.
Result<verify::WorkflowGraph> parse_workflow_graph_json(std::string_view graph_json) {
  return decode<verify::WorkflowGraph>(graph_json, "graph");
}
}  // namespace

BridgeResult verify_workflow_graph_json(std::string_view graph_json) {
  auto graph = parse_workflow_graph_json(graph_json);
  if (!graph) return std::move(graph).error();
  return write_json(verify::verify_workflow_graph(*graph));
}

// The graph is decoded before the policies, so a bad graph is reported even when the policies are
// bad too. This function does not run verify_workflow_graph; a caller who wants both verdicts
// makes both calls.
BridgeResult check_workflow_policies_json(std::string_view graph_json, std::string_view policies_json) {
  auto graph = parse_workflow_graph_json(graph_json);
  if (!graph) return std::move(graph).error();
  auto policies = decode<std::vector<verify::TemporalPolicy>>(policies_json, "policies");
  if (!policies) return std::move(policies).error();
  return write_json(verify::check_workflow_policies(*graph, *policies));
}

}  // namespace kiv::ffi_common
