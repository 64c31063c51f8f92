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

}  // namespace kiv::ffi_python::body
