// The verification gate bridges: transaction checks, the intent chain (check, gate, enforce),
// the information-flow chain, the concurrency analysis and gate and the workflow-graph checks,
// each from JSON texts to compact JSON text or a value error.
//
// Arguments are decoded in the order of each function's parameters below (which is not always
// the Python order); the first failure is reported as "invalid {label} JSON: {}" with the
// argument's label and nothing runs. An omitted optional argument takes the function's default;
// a given text, even empty, is decoded. Findings are never errors. Enforcement records the
// given approvals in a ledger that lives for the call only; nothing is written to a file.
// Pure functions: no state, no I/O, any thread.
#pragma once

#include <optional>
#include <string_view>

#include "kiv/ffi_common/result.hpp"

namespace kiv::ffi_common {

// Labels "proposal", "versions" (empty map when omitted), "state" (no value check when omitted).
BridgeResult transaction_check_json(std::string_view proposal_json, std::optional<std::string_view> versions_json,
                                    std::optional<std::string_view> state_json);
// As transaction_check_json, then "predictions" (action id to predicted written keys).
BridgeResult transaction_check_with_predictions_json(std::string_view proposal_json,
                                                     std::optional<std::string_view> versions_json,
                                                     std::optional<std::string_view> state_json,
                                                     std::string_view predictions_json);

// Label "request".
BridgeResult check_intent_json(std::string_view request_json);
BridgeResult check_intent_plan_json(std::string_view request_json);
// Labels "report", "gate policy" (untainted drift requires approval when omitted).
BridgeResult gate_intent_json(std::string_view report_json, std::optional<std::string_view> gate_policy_json);
// Labels "decision", "approvals" (a JSON array of approval records).
BridgeResult enforce_intent_json(std::string_view decision_json, std::optional<std::string_view> approvals_json);

// Labels "proposal", "labels", "policy" (min_confidential internal, no forbidden sequences).
BridgeResult check_information_flow_json(std::string_view proposal_json, std::string_view labels_json,
                                         std::optional<std::string_view> policy_json);
// Labels "report", "gate policy" (block sensitive-to-sink, ask approval for sequences).
BridgeResult gate_information_flow_json(std::string_view report_json,
                                        std::optional<std::string_view> gate_policy_json);
// Labels "decision", "approvals".
BridgeResult enforce_information_flow_json(std::string_view decision_json,
                                           std::optional<std::string_view> approvals_json);

// Label "ops".
BridgeResult analyze_concurrency_json(std::string_view ops_json);
// Labels "report", "policy" (abort at l0, approval at l1 when omitted).
BridgeResult gate_concurrency_json(std::string_view report_json, std::optional<std::string_view> policy_json);

// Label "graph".
BridgeResult verify_workflow_graph_json(std::string_view graph_json);
// Labels "graph", "policies".
BridgeResult check_workflow_policies_json(std::string_view graph_json, std::string_view policies_json);

}  // namespace kiv::ffi_common
