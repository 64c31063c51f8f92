// The stateless decisions of memory evolution: which context episodes to evict under a token
// ceiling, utility-aware ranking of retrieval candidates, the knowledge cascade, the evolution
// cycle plan, memory maintenance and diagnosis, and governed harness mutations with their
// regression gate.
//
// Every function here is pure (no files, no clock, no shared state) and total, except
// apply_harness_mutation, which answers an error text. The argument records are kiv-verify's
// (records_cascade, records_planning, records_metrics, records_evolution) and the event log's
// HarnessMetrics; the answer records below have JSON writers whose members come in declared
// order, with non-finite numbers written as null. NaN never breaks a sort: it compares equal to
// everything, so the fixed tie rule decides. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/base/expected.hpp"
#include "kiv/eventlog/metrics.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/verify/records_cascade.hpp"
#include "kiv/verify/records_evolution.hpp"
#include "kiv/verify/records_metrics.hpp"
#include "kiv/verify/records_planning.hpp"

namespace kiv::memgine {

// ---- Context episode eviction ---------------------------------------------------------------

struct EvictionPlan {
  std::vector<std::string> evicted;  // in eviction order
  std::uint64_t retained_tokens = 0;
  std::uint64_t pinned_tokens = 0;
  bool within_budget = true;
};

// Constraints and pinned episodes stay; the others go by (class, recency, id) until the
// retained tokens fit. Token sums saturate at the u64 maximum.
EvictionPlan plan_episode_eviction(const std::vector<verify::ContextEpisode>& episodes, std::uint64_t budget);

// ---- Utility ranking -------------------------------------------------------------------------

struct RankingInput {
  std::string id;
  double relevance = 0.0;
  double alpha = 1.0;
  double beta = 1.0;
};

struct RankedCandidate {
  std::string id;
  double score = 0.0;
  double relevance = 0.0;
  double utility = 0.0;
};

// Descending score, then ascending id (byte order); stable.
std::vector<RankedCandidate> rank_by_utility(const std::vector<RankingInput>& candidates, double exploration,
                                             double utility_weight);

// ---- Knowledge cascade -----------------------------------------------------------------------

struct AlreadyConfident {
  double confidence = 0.0;
};
struct CascadeAccept {
  verify::CascadeTier tier = verify::CascadeTier::self_reflect;
  double confidence = 0.0;
  double cost_spent = 0.0;
};
struct CascadeExhausted {
  std::optional<verify::CascadeTier> best_tier;  // written as null when none
  double confidence = 0.0;
  double cost_spent = 0.0;
};
using CascadeOutcome = std::variant<AlreadyConfident, CascadeAccept, CascadeExhausted>;

// The first tier in list order whose expected confidence reaches the target within the budget;
// costs accumulate along the list.
CascadeOutcome decide_cascade(const verify::CascadePolicy& policy, double current_confidence);

// ---- Evolution cycle planning ----------------------------------------------------------------

enum class EvolutionAction : std::uint8_t { evolve_now, defer, skip };
enum class DeferReason : std::uint8_t { insufficient_evidence, budget_exhausted };

struct EvolutionDecision {
  verify::EvolutionComponent component = verify::EvolutionComponent::memory;
  EvolutionAction action = EvolutionAction::skip;
  double priority = 0.0;
  std::optional<DeferReason> defer_reason;  // left out when none
  std::string reason;
};

struct EvolutionPlan {
  std::vector<EvolutionDecision> decisions;  // input order
  double spent = 0.0;
  std::vector<verify::EvolutionComponent> evolve_now;  // admission order
};

EvolutionPlan plan_evolution_cycle(const std::vector<verify::ComponentState>& components,
                                   const verify::EvolutionPolicy& policy);

// ---- Memory maintenance and diagnosis --------------------------------------------------------

enum class MaintenanceStrategy : std::uint8_t { no_op, localized, global };

struct MaintenanceDecision {
  MaintenanceStrategy strategy = MaintenanceStrategy::no_op;
  double localized_cost = 0.0;
  double global_cost = 0.0;
  double global_extra_value = 0.0;
  double global_net_advantage = 0.0;
  std::string rationale;
};

MaintenanceDecision decide_maintenance(const verify::MaintenanceInput& input);

enum class MemoryDimension : std::uint8_t { representation, retrieval, update_correctness, long_horizon_stability, none };

struct MemoryDiagnosis {
  double representation_fidelity = 0.5;
  double retrieval_precision = 0.5;
  double update_correctness = 0.5;
  double long_horizon_stability = 0.5;
  double overall = 0.5;
  MemoryDimension bottleneck = MemoryDimension::none;
  std::string recommendation;
  bool evaluated = false;
};

MemoryDiagnosis diagnose_memory_system(const verify::MemoryStats& stats);

// ---- Harness mutations -----------------------------------------------------------------------

struct AppliedMutation {
  verify::HarnessConfig config;
  verify::HarnessConfigPatch rollback;  // restores what the patch changed
};

// Either the new configuration with its rollback, or the refusal's text.
using ApplyResult = base::Expected<AppliedMutation, std::string>;

std::vector<verify::HarnessMutation> diagnose_harness(const verify::EvolutionConfig& config,
                                                      const eventlog::HarnessMetrics& metrics);
verify::PromotionDecision evaluate_harness_mutation(const verify::EvolutionConfig& config,
                                                    const verify::HarnessMutation& mutation,
                                                    const eventlog::HarnessMetrics& baseline,
                                                    const eventlog::HarnessMetrics& candidate);
// No decision is the human-approved path (the gate's checks are skipped).
ApplyResult apply_harness_mutation(const verify::HarnessConfig& config, const verify::HarnessMutation& mutation,
                                   const std::optional<verify::PromotionDecision>& decision);
verify::HarnessMutation build_harness_mutation(verify::HarnessComponent component, std::string target_failure,
                                               std::string predicted_improvement, std::vector<std::string> invariants,
                                               std::string falsifying_eval, std::string rollback,
                                               std::string rationale, std::optional<verify::HarnessConfigPatch> patch);
// Eight lower-case hex digits: the low half of a 64-bit FNV-1a of "{slug}|{body}".
std::string mutation_fingerprint(verify::HarnessComponent component,
                                 const std::optional<verify::HarnessConfigPatch>& patch,
                                 std::string_view target_failure);
AppliedMutation apply_config_patch(const verify::HarnessConfig& config, const verify::HarnessConfigPatch& patch);
// "toolschema", "retrieval", ... as mutation ids name a component.
std::string_view harness_component_slug(verify::HarnessComponent component) noexcept;

KIV_JSON_DECLARE(EvictionPlan);
KIV_JSON_DECLARE(RankedCandidate);
KIV_JSON_DECLARE(AlreadyConfident);
KIV_JSON_DECLARE(CascadeAccept);
KIV_JSON_DECLARE(CascadeExhausted);
KIV_JSON_DECLARE(CascadeOutcome);
KIV_JSON_DECLARE(EvolutionAction);
KIV_JSON_DECLARE(DeferReason);
KIV_JSON_DECLARE(EvolutionDecision);
KIV_JSON_DECLARE(EvolutionPlan);
KIV_JSON_DECLARE(MaintenanceStrategy);
KIV_JSON_DECLARE(MaintenanceDecision);
KIV_JSON_DECLARE(MemoryDimension);
KIV_JSON_DECLARE(MemoryDiagnosis);
// Written by the apply bridge with sorted keys.
KIV_JSON_DECLARE(AppliedMutation);

}  // namespace kiv::memgine
