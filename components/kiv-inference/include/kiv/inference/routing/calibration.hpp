// Route scoring and quality calibration.
//
// - `prior_quality`: a model's quality in [0, 1] from catalog data alone: its benchmark results
//   measured against the frontier references (`frontier_refs()`, built once per process from
//   the built-in catalog and the hosted routes), else fixed figures by source, size, trust tier and tags.
// - `estimated_quality`: the prior moved toward the quality the outcome tracker observed, in
//   proportion to the evidence.
// - `score_model`: a weighted mix of quality, latency and cost with fixed weights per task and
//   workload, plus bonuses for local and some special models.
// - `score_candidates` (also `score_candidates_with_context_fit`): `score_model` plus the
//   context-fit adjustment, for every candidate in order.
//
// Pure functions of their arguments (the tracker is read, never changed) apart from the
// one-time build of the frontier references; thread-safe when the tracker is not being written.
// Diagnostics use the target kiv_inference::adaptive_router.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/inference/outcome/outcome_tracker.hpp"
#include "kiv/inference/records/request.hpp"
#include "kiv/inference/routing/anchoring.hpp"
#include "kiv/inference/registry/model_schema.hpp"

namespace kiv::inference {

inline constexpr std::string_view kAboveFrontierWarning =
    "model scores ABOVE the catalog frontier_ref — re-anchor candidate: update builtin_catalog.json so this "
    "benchmark's champion calibrates the quality tier (#370)";
inline constexpr std::string_view kLocalBonusSuppressed =
    "LOCAL_BONUS suppressed: no GPU backend on this host (Intel Mac or kiv_skip_mlx) for a latency-sensitive "
    "workload; cloud models will rank higher";

// The router settings read on every call (the service that builds the router sets them).
struct RouterSettings {
  std::uint64_t local_memory_budget_mb = 0;
  std::optional<std::uint64_t> max_latency_ms;
  std::optional<double> max_output_price_per_1k;
  std::uint64_t min_observations = 0;
  double exploration_weight = 0.0;
  std::uint64_t proven_local_min_calls = 0;
  double proven_local_min_quality = 0.0;
  bool local_models_enabled = true;
  bool prefer_managed_routes = false;
  std::string complex_fallback_model;
};

// The token figures of one request that scoring reads.
struct ScoreTokens {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
};

// Prior against an explicit reference table (the process-wide table by default).
double prior_quality(const ModelSchema& model, const FrontierRefs& refs);
double prior_quality(const ModelSchema& model);

double estimated_quality(const ModelSchema& model, TaskType task, const OutcomeTracker& tracker);

// The base route score of one candidate.
double score_model(const RouterSettings& settings, const ModelSchema& model, TaskType task,
                   const OutcomeTracker& tracker, Workload workload, const ScoreTokens& tokens);

// The context-fit adjustment: 0 when `needed_tokens` or the context length is 0; otherwise
// (min(r, 4) - 1) / 3 * 0.1 for r = context / need at or above 1, and -0.15 below 1.
double context_fit_adjustment(std::uint64_t context_length, std::uint64_t needed_tokens) noexcept;

// (model id, score_model + fit) for every candidate, in candidate order.
std::vector<std::pair<std::string, double>> score_candidates(const std::vector<const ModelSchema*>& candidates,
                                                             const RouterSettings& settings, TaskType task,
                                                             const OutcomeTracker& tracker, Workload workload,
                                                             const ScoreTokens& tokens, std::uint64_t needed_tokens);

// The same, appending to `out`, with the base score given by the caller (the router passes
// `score_model` over its current inputs).
template <class BaseScore>
void score_candidates_with_context_fit(const std::vector<const ModelSchema*>& candidates, BaseScore&& base_route_score,
                                       std::uint64_t need, std::vector<std::pair<std::string, double>>& out) {
  for (const ModelSchema* m : candidates)
    out.emplace_back(m->id, base_route_score(*m) + context_fit_adjustment(m->context_length, need));
}

}  // namespace kiv::inference
