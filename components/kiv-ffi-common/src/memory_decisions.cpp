#include "kiv/ffi_common/memory_decisions.hpp"

#include <vector>

#include "kiv/memgine/self_evolution.hpp"
#include "kiv/verify/records_cascade.hpp"
#include "kiv/verify/records_metrics.hpp"
#include "kiv/verify/records_planning.hpp"

namespace kiv::ffi_common {

BridgeResult maintenance_decide_json(std::string_view input_json) {
  auto input = decode<verify::MaintenanceInput>(input_json, "input");
  if (!input) return std::move(input).error();
  return write_json(memgine::decide_maintenance(*input));
}

BridgeResult plan_context_eviction_json(std::string_view episodes_json, std::uint64_t budget) {
  auto episodes = decode<std::vector<verify::ContextEpisode>>(episodes_json, "episodes");
  if (!episodes) return std::move(episodes).error();
  return write_json(memgine::plan_episode_eviction(*episodes, budget));
}

BridgeResult memory_system_diagnose_json(std::string_view stats_json) {
  auto stats = decode<verify::MemoryStats>(stats_json, "stats");
  if (!stats) return std::move(stats).error();
  return write_json(memgine::diagnose_memory_system(*stats));
}

BridgeResult utility_rank_json(std::string_view candidates_json, double exploration, double utility_weight) {
  auto candidates = decode<std::vector<verify::CandidateInput>>(candidates_json, "candidates");
  if (!candidates) return std::move(candidates).error();
  std::vector<memgine::RankingInput> inputs;
  inputs.reserve(candidates->size());
  for (auto& c : *candidates) {
    // Counts near 2^64 lose precision as doubles, never wrap.
    inputs.push_back({std::move(c.id), c.relevance, static_cast<double>(c.success) + 1.0,
                      static_cast<double>(c.fail) + 1.0});
  }
  return write_json(memgine::rank_by_utility(inputs, exploration, utility_weight));
}

BridgeResult cascade_decide_json(double current_confidence, std::string_view policy_json) {
  auto policy = decode<verify::CascadePolicy>(policy_json, "policy");
  if (!policy) return std::move(policy).error();
  return write_json(memgine::decide_cascade(*policy, current_confidence));
}

BridgeResult plan_evolution_json(std::string_view request_json) {
  auto request = decode<verify::EvolutionRequest>(request_json, "request");
  if (!request) return std::move(request).error();
  return write_json(memgine::plan_evolution_cycle(request->components, request->policy.value_or(verify::EvolutionPolicy{})));
}

}  // namespace kiv::ffi_common
