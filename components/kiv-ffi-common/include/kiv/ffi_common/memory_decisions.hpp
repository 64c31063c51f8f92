#pragma once
// The memory-evolution decisions: six pure functions from JSON texts to the compact JSON of their
// answer (kiv-memgine's self_evolution decides; the records are kiv-verify's and kiv-memgine's).
//
// - maintenance_decide_json(input_json): the MaintenanceDecision ("input").
// - plan_context_eviction_json(episodes_json, budget): the EvictionPlan ("episodes").
// - memory_system_diagnose_json(stats_json): the MemorySystemReport ("stats").
// - utility_rank_json(candidates_json, exploration, utility_weight): the ranked candidates, best
//   first ("candidates"); each candidate's counts become the prior success + 1, fail + 1.
// - cascade_decide_json(current_confidence, policy_json): the CascadeOutcome ("policy").
// - plan_evolution_json(request_json): the EvolutionPlan ("request"); an absent or null policy
//   plans with threshold 0.2 and no budget limit.
// An unreadable argument is the value error "invalid {role} JSON: {reader's message}"; nothing
// else fails. Non-finite numbers are written as null. Thread-safe.
#include <cstdint>
#include <string_view>

#include "kiv/ffi_common/bridge.hpp"

namespace kiv::ffi_common {

BridgeResult maintenance_decide_json(std::string_view input_json);
BridgeResult plan_context_eviction_json(std::string_view episodes_json, std::uint64_t budget);
BridgeResult memory_system_diagnose_json(std::string_view stats_json);
BridgeResult utility_rank_json(std::string_view candidates_json, double exploration, double utility_weight);
BridgeResult cascade_decide_json(double current_confidence, std::string_view policy_json);
BridgeResult plan_evolution_json(std::string_view request_json);

}  // namespace kiv::ffi_common
