#pragma once
// The harness family: figures and diagnoses mined from a JSON Lines tail of an event log.
//
// - harness_metrics_json(events_jsonl): the HarnessMetrics of the tail.
// - diagnose_harness_interventions_json(events_jsonl, min_occurrences): the AdaptationReport;
//   a min_occurrences of 0 counts as 1.
// The tail is read by the event log's one tail reader: blank lines are skipped, unreadable lines
// are counted in "parse_errors" and never fail the call.
//
// Governed harness evolution (kiv-memgine's self_evolution decides):
// - evolution_diagnose_json(metrics_json, config_json): the JSON array of proposed mutations.
// - evolution_evaluate_json(mutation_json, baseline_json, candidate_json, config_json): the
//   regression gate's PromotionDecision.
// - evolution_apply_json(config_json, mutation_json, decision_json, human_approved): {"config",
//   "rollback"} in key order. Without human approval decision_json must be a PromotionDecision.
//   With human approval the gate's checks are skipped, but the approval must name the mutation:
//   decision_json must be an object whose "mutation_id" is the mutation's id (its other members
//   are not read), so a bare flag never authorises a change.
// Every failure is a value error with its fixed text. Pure; thread-safe.
#include <cstdint>
#include <optional>
#include <string_view>

#include "kiv/ffi_common/bridge.hpp"

namespace kiv::ffi_common {

BridgeResult harness_metrics_json(std::string_view events_jsonl);
BridgeResult diagnose_harness_interventions_json(std::string_view events_jsonl, std::uint32_t min_occurrences);

BridgeResult evolution_diagnose_json(std::string_view metrics_json, std::optional<std::string_view> config_json);
BridgeResult evolution_evaluate_json(std::string_view mutation_json, std::string_view baseline_json,
                                     std::string_view candidate_json, std::optional<std::string_view> config_json);
BridgeResult evolution_apply_json(std::string_view config_json, std::string_view mutation_json,
                                  std::optional<std::string_view> decision_json, bool human_approved);

}  // namespace kiv::ffi_common
