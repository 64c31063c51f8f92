#pragma once
// The bodies of the module's entries, grouped by family in body_*.cpp. A body's
// parameter list is its Python signature (binding.hpp).
#include "kiv/ffi_python/binding.hpp"

namespace kiv::ffi_python::body {

Output execute(Text<"proposal_json"> proposal_json, Texts<"tool_names"> tool_names, Object<"tool_fn"> tool_fn);
Output protocol_version();

// Plan verification (body_verify.cpp).
Output verify(Text<"proposal_json"> proposal_json, OptionalText<"initial_state_json"> initial_state_json,
              OptionalTexts<"tool_names"> tool_names, OptionalU64<"max_actions"> max_actions,
              OptionalText<"tool_schemas_json"> tool_schemas_json);
Output simulate(Text<"proposal_json"> proposal_json, OptionalText<"initial_state_json"> initial_state_json);
Output simulate_monte_carlo(Text<"proposal_json"> proposal_json, OptionalText<"initial_state_json"> initial_state_json,
                            OptionalText<"tool_success_rates_json"> tool_success_rates_json,
                            OptionalText<"goal_json"> goal_json, OptionalText<"config_json"> config_json);
Output optimize(Text<"proposal_json"> proposal_json);
Output equivalent(Text<"p1_json"> p1_json, Text<"p2_json"> p2_json);
Output check_plan(Text<"request_json"> request_json);
Output evaluate_goal(Text<"request_json"> request_json);
Output rank_proposals(Text<"candidates_json"> candidates_json, OptionalTexts<"tools"> tools,
                      OptionalF64<"cost_weight"> cost_weight);

// Permission tiers, the approval ledger and the skill deployment gate.
Output permission_classify(Text<"proposal_json"> proposal_json);
Output permission_evaluate(Text<"proposal_json"> proposal_json, Text<"granted_tier"> granted_tier,
                           OptionalText<"ledger_path"> ledger_path);
Output permission_record_decision(Text<"action_json"> action_json, Bool<"approve"> approve, Text<"reviewer"> reviewer,
                                  Text<"reason"> reason, Text<"ledger_path"> ledger_path,
                                  OptionalText<"evidence"> evidence);
Output permission_record_for_fingerprint(Text<"fingerprint"> fingerprint, Text<"required_tier"> required_tier,
                                         Bool<"approve"> approve, Text<"reviewer"> reviewer, Text<"reason"> reason,
                                         Text<"ledger_path"> ledger_path, OptionalText<"evidence"> evidence);
Output gate_skill_deployment(Text<"provenance_json"> provenance_json, Text<"requested_tier"> requested_tier);

// Harness metrics and interventions of event-log tails.
Output harness_metrics(Text<"events_jsonl"> events_jsonl);
Output diagnose_harness_interventions(Text<"events_jsonl"> events_jsonl, U32<"min_occurrences"> min_occurrences);

// Tool-use claims against tool receipts.
Output verify_tool_receipts(Text<"claims_json"> claims_json, Text<"receipts_json"> receipts_json,
                            BoolOr<"window_complete", true> window_complete);

// CRDT merges and export.
Output crdt_merge(Text<"replicas_json"> replicas_json);
Output crdt_export(Text<"snapshot_json"> snapshot_json, Text<"versions_json"> versions_json, Text<"replica"> replica);
Output crdt_merge_claims(Text<"registries_json"> registries_json);

// Verification gates and world models (body_verify_gates.cpp).
Output transaction_check(Text<"proposal_json"> proposal_json, OptionalText<"versions_json"> versions_json,
                         OptionalText<"state_json"> state_json);
Output transaction_check_with_predictions(Text<"proposal_json"> proposal_json,
                                          Text<"predictions_json"> predictions_json,
                                          OptionalText<"versions_json"> versions_json,
                                          OptionalText<"state_json"> state_json);
Output cwm_score(Text<"transitions_json"> transitions_json, Text<"predictions_json"> predictions_json);
Output cwm_transitions_from_events(Text<"events_jsonl"> events_jsonl,
                                   OptionalText<"initial_state_json"> initial_state_json,
                                   OptionalText<"actions_json"> actions_json);
Output simulate_with_predictions(Text<"proposal_json"> proposal_json, Text<"predictions_json"> predictions_json,
                                 F64<"min_accuracy"> min_accuracy,
                                 OptionalText<"initial_state_json"> initial_state_json);
Output check_information_flow(Text<"proposal_json"> proposal_json, Text<"labels_json"> labels_json,
                              OptionalText<"policy_json"> policy_json);
Output gate_information_flow(Text<"report_json"> report_json, OptionalText<"gate_policy_json"> gate_policy_json);
Output enforce_information_flow(Text<"decision_json"> decision_json, OptionalText<"approvals_json"> approvals_json);
Output analyze_concurrency(Text<"ops_json"> ops_json);
Output gate_concurrency(Text<"report_json"> report_json, OptionalText<"policy_json"> policy_json);
Output verify_workflow_graph(Text<"graph_json"> graph_json);
Output check_workflow_policies(Text<"graph_json"> graph_json, Text<"policies_json"> policies_json);
Output check_intent(Text<"request_json"> request_json);
Output check_intent_plan(Text<"request_json"> request_json);
Output gate_intent(Text<"report_json"> report_json, OptionalText<"gate_policy_json"> gate_policy_json);
Output enforce_intent(Text<"decision_json"> decision_json, OptionalText<"approvals_json"> approvals_json);

// Handler registration (body_handlers.cpp).
Output register_agent_runner(Object<"agent_fn"> agent_fn);
Output register_voice_event_handler(Object<"handler"> handler);
Output register_tool_handler(Object<"handler"> handler);
Output unregister_tool_handler();
Output register_tool_cancel_handler(Object<"handler"> handler);
Output unregister_tool_cancel_handler();
Output register_chat_handler(Object<"handler"> handler);
Output unregister_chat_handler();

// Methods of KivRuntime (body_runtime.cpp).
Output execute_proposal(Self self, Text<"proposal_json"> proposal_json, Object<"tool_fn"> tool_fn,
                        OptionalText<"session_id"> session_id, OptionalText<"scope_json"> scope_json);
Output submit_proposal(Self self, Text<"proposal_json"> proposal_json, OptionalText<"session_id"> session_id,
                       OptionalText<"scope_json"> scope_json);
Output chat_event(Self self, Text<"session_id"> session_id, Text<"kind"> kind, OptionalText<"delta"> delta);

}  // namespace kiv::ffi_python::body
