// The verification gate and world-model functions: thin bodies over their bridges. They run on
// the calling thread with the interpreter lock held; every bridge failure is a ValueError.
#include "bodies.hpp"
#include "kiv/ffi_common/cwm.hpp"
#include "kiv/ffi_common/verify_gates.hpp"

namespace kiv::ffi_python::body {

Output transaction_check(Text<"proposal_json"> proposal_json, OptionalText<"versions_json"> versions_json,
                         OptionalText<"state_json"> state_json) {
  // Versions come before state. Both are optional texts, so the compiler would not notice them
  // being swapped.
  return unwrap(ffi_common::transaction_check_json(*proposal_json, *versions_json, *state_json));
}

Output transaction_check_with_predictions(Text<"proposal_json"> proposal_json,
                                          Text<"predictions_json"> predictions_json,
                                          OptionalText<"versions_json"> versions_json,
                                          OptionalText<"state_json"> state_json) {
  // The order changes here: Python callers give the predictions second, next to the other required
  // text, while the bridge takes them last, after versions and state.
  return unwrap(ffi_common::transaction_check_with_predictions_json(*proposal_json, *versions_json, *state_json,
                                                                    *predictions_json));
}

Output cwm_score(Text<"transitions_json"> transitions_json, Text<"predictions_json"> predictions_json) {
  return unwrap(ffi_common::cwm_score_json(*transitions_json, *predictions_json));
}

Output cwm_transitions_from_events(Text<"events_jsonl"> events_jsonl,
                                   OptionalText<"initial_state_json"> initial_state_json,
                                   OptionalText<"actions_json"> actions_json) {
  // Both optional texts share a type; the initial state goes before the actions.
  return unwrap(ffi_common::cwm_transitions_from_events_json(*events_jsonl, *initial_state_json, *actions_json));
}

Output simulate_with_predictions(Text<"proposal_json"> proposal_json, Text<"predictions_json"> predictions_json,
                                 F64<"min_accuracy"> min_accuracy,
                                 OptionalText<"initial_state_json"> initial_state_json) {
  // Reordered as well: the optional initial state is last for the Python caller but second for the
  // bridge. min_accuracy has no default and its range is not checked in this body.
  return unwrap(ffi_common::simulate_with_predictions_json(*proposal_json, *initial_state_json, *predictions_json,
                                                           *min_accuracy));
}

// Checking, gating and enforcing are three separate calls, and these bodies keep nothing between
// them. The caller carries the JSON from one to the next: the gate takes a report, the enforcement
// a decision.
Output check_information_flow(Text<"proposal_json"> proposal_json, Text<"labels_json"> labels_json,
                              OptionalText<"policy_json"> policy_json) {
  return unwrap(ffi_common::check_information_flow_json(*proposal_json, *labels_json, *policy_json));
}

Output gate_information_flow(Text<"report_json"> report_json, OptionalText<"gate_policy_json"> gate_policy_json) {
  // A missing gate policy is passed on as absent, so what applies then is settled by the bridge,
  // not here.
  return unwrap(ffi_common::gate_information_flow_json(*report_json, *gate_policy_json));
}

Output enforce_information_flow(Text<"decision_json"> decision_json, OptionalText<"approvals_json"> approvals_json) {
  // Approvals are optional; leaving them out is passed on as absence, which is not the same as an
  // empty text.
  return unwrap(ffi_common::enforce_information_flow_json(*decision_json, *approvals_json));
}

Output analyze_concurrency(Text<"ops_json"> ops_json) {
  return unwrap(ffi_common::analyze_concurrency_json(*ops_json));
}

// Takes the report as text and does not run analyze_concurrency itself, so the caller must have a
// report at hand first.
Output gate_concurrency(Text<"report_json"> report_json, OptionalText<"policy_json"> policy_json) {
  return unwrap(ffi_common::gate_concurrency_json(*report_json, *policy_json));
}

Output verify_workflow_graph(Text<"graph_json"> graph_json) {
  return unwrap(ffi_common::verify_workflow_graph_json(*graph_json));
}

// Both texts are required, so a caller without policies must still pass a text for them. The graph
// goes first; swapping the two would compile.
Output check_workflow_policies(Text<"graph_json"> graph_json, Text<"policies_json"> policies_json) {
  return unwrap(ffi_common::check_workflow_policies_json(*graph_json, *policies_json));
}

Output check_intent(Text<"request_json"> request_json) {
  return unwrap(ffi_common::check_intent_json(*request_json));
}

Output check_intent_plan(Text<"request_json"> request_json) {
  return unwrap(ffi_common::check_intent_plan_json(*request_json));
}

// Follows the pattern of the information flow calls: the report and the decision are passed in by
// the caller, and neither check_intent nor check_intent_plan is called from here.
Output gate_intent(Text<"report_json"> report_json, OptionalText<"gate_policy_json"> gate_policy_json) {
  return unwrap(ffi_common::gate_intent_json(*report_json, *gate_policy_json));
}

Output enforce_intent(Text<"decision_json"> decision_json, OptionalText<"approvals_json"> approvals_json) {
  // The decision goes first and is required; only the approvals may be left out.
  return unwrap(ffi_common::enforce_intent_json(*decision_json, *approvals_json));
}

}  // namespace kiv::ffi_python::body
