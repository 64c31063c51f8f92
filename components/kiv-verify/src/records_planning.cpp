/*
 * Binds the evolution and maintenance planning records to their JSON member names and declares
 * which members may be left out. EvolutionRequest nests components and a policy, whose own
 * bindings apply while it is read, so the two read functions need nothing but the text.
 */
#include "kiv/verify/records_planning.hpp"

#include "kiv/json/record.hpp"

namespace kiv::verify {

using namespace kiv::json::dsl;

KIV_JSON_DEFINE_ENUM(EvolutionComponent, "EvolutionComponent", {EvolutionComponent::memory, "memory"},
                     {EvolutionComponent::skills, "skills"}, {EvolutionComponent::harness, "harness"},
                     {EvolutionComponent::context, "context"}, {EvolutionComponent::tools, "tools"});

// cost is the one signal whose fallback is spelled out: a component that gives none is taken to
// cost 1.0.
KIV_JSON_DEFINE(EvolutionSignals, "EvolutionSignals",
                field("pressure", &EvolutionSignals::pressure).or_default(),
                field("evidence", &EvolutionSignals::evidence).or_default(),
                field("min_evidence", &EvolutionSignals::min_evidence).or_default(),
                field("cost", &EvolutionSignals::cost).default_value(1.0));

// component has no default, unlike the signals. flatten puts the signal members beside it instead
// of in a nested object, as in {"component": "memory", "pressure": 0.5}.
KIV_JSON_DEFINE(ComponentState, "ComponentState",
                field("component", &ComponentState::component),
                flatten(&ComponentState::signals));

// An omitted budget becomes infinity, so no finite cost can exceed it. These fallbacks serve a
// policy object that is present but incomplete.
KIV_JSON_DEFINE(EvolutionPolicy, "EvolutionPolicy",
                field("pressure_threshold", &EvolutionPolicy::pressure_threshold).default_value(0.2),
                field("budget", &EvolutionPolicy::budget).default_value(std::numeric_limits<double>::infinity()));

KIV_JSON_DEFINE(EvolutionRequest, "EvolutionRequest",
                field("components", &EvolutionRequest::components).or_default(),
                field("policy", &EvolutionRequest::policy).or_default());

KIV_JSON_DEFINE(MaintenanceInput, "MaintenanceInput",
                field("dirty_regions", &MaintenanceInput::dirty_regions).or_default(),
                field("total_regions", &MaintenanceInput::total_regions).or_default(),
                field("localized_cost_per_region", &MaintenanceInput::localized_cost_per_region).or_default(),
                field("global_cost_per_region", &MaintenanceInput::global_cost_per_region).or_default(),
                field("global_structural_gain", &MaintenanceInput::global_structural_gain).or_default(),
                field("gain_value", &MaintenanceInput::gain_value).or_default());

EvolutionRequest read_evolution_request(std::string_view text) { return kiv::json::read<EvolutionRequest>(text); }

MaintenanceInput read_maintenance_input(std::string_view text) { return kiv::json::read<MaintenanceInput>(text); }

}  // namespace kiv::verify
