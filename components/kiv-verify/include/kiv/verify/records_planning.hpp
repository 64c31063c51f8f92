// The request records of the two stateless planning decisions of memory evolution: which
// components of an agent to evolve (EvolutionRequest) and how to maintain a memory store
// (MaintenanceInput).
//
// JSON (kiv::json record descriptions; unknown members are skipped):
// - ComponentState {"component", "pressure", "evidence", "min_evidence", "cost"}: a flattened
//   record, read from an object only ("struct ComponentState"); "component" required, the four
//   signals default to 0.0, 0, 0 and 1.0; null is refused for each of them.
// - EvolutionPolicy {"pressure_threshold" 0.2, "budget" +infinity}: both defaulted.
// - EvolutionRequest {"components" (default empty), "policy" (optional, null allowed)}.
// - MaintenanceInput: six members, each defaulting to 0.
// Records without required fields accept any array prefix, the empty array included.
//
// The read_* functions read one whole argument text and throw kiv::json::Error (the reader's
// message and position). Plain values; pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "kiv/json/codec.hpp"

namespace kiv::verify {

enum class EvolutionComponent : std::uint8_t { memory, skills, harness, context, tools };

// The evidence about one component; its members stand in the ComponentState object.
struct EvolutionSignals {
  double pressure = 0.0;
  std::uint64_t evidence = 0;
  std::uint64_t min_evidence = 0;
  double cost = 1.0;

  bool operator==(const EvolutionSignals&) const = default;
};

struct ComponentState {
  EvolutionComponent component = EvolutionComponent::memory;
  EvolutionSignals signals;

  bool operator==(const ComponentState&) const = default;
};

struct EvolutionPolicy {
  double pressure_threshold = 0.2;
  double budget = std::numeric_limits<double>::infinity();

  bool operator==(const EvolutionPolicy&) const = default;
};

struct EvolutionRequest {
  std::vector<ComponentState> components;
  std::optional<EvolutionPolicy> policy;

  bool operator==(const EvolutionRequest&) const = default;
};

struct MaintenanceInput {
  std::uint64_t dirty_regions = 0;
  std::uint64_t total_regions = 0;
  double localized_cost_per_region = 0.0;
  double global_cost_per_region = 0.0;
  double global_structural_gain = 0.0;
  double gain_value = 0.0;

  bool operator==(const MaintenanceInput&) const = default;
};

KIV_JSON_DECLARE(EvolutionComponent);
KIV_JSON_DECLARE(EvolutionSignals);
KIV_JSON_DECLARE(ComponentState);
KIV_JSON_DECLARE(EvolutionPolicy);
KIV_JSON_DECLARE(EvolutionRequest);
KIV_JSON_DECLARE(MaintenanceInput);

EvolutionRequest read_evolution_request(std::string_view text);
MaintenanceInput read_maintenance_input(std::string_view text);

}  // namespace kiv::verify
