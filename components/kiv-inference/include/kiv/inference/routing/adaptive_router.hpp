// Adaptive routing: prompt task classification and route selection.
//
// `classify_prompt_task` guesses from the prompt alone whether it is Simple, Medium, Code or
// Complex work (cue words, a word count and, for closed fenced code blocks, the source-code
// symbol extractor reached through `SymbolProbe`). Until a probe is attached every attempt
// counts as "cannot handle": a closed fenced block alone then does not make a prompt Code,
// while the fix cue and the other rules still apply.
//
// `route_request` picks the registered model that should answer a generate request that names
// none: it works out the task and the required capabilities, filters the registry (capabilities,
// availability, readiness, limits, the rate-limited set, the circuit breaker's admission),
// applies exclusions, the managed-route preference and the context fit, scores the candidates
// (calibration.hpp), and picks one by plain ranking, by Thompson sampling over outcome
// statistics, or within a reliability band. When nothing qualifies, fixed cold-start rules still
// name a model. It never fails.
//
// `RoutingDecision` is the one decision record: the generate path reads it as the model (here
// `model_id`), its label (`model_name`), reason, strategy, confidence (`score`), fallbacks,
// context window (`context_length`), overflow (`needs_compaction`), complexity and task.
//
// Thread safety: `AdaptiveRouter` may be shared by concurrent requests. Its settings are fixed
// at construction; the breaker registry is locked per admission check; the symbol probe sits in
// an atomic slot; the random source is locked per draw. The router never changes the tracker or
// the registry, and the admission check never changes a breaker (the attempted model takes a
// probe through `SharedCircuitBreakers::begin_attempt`). Diagnostics use the target
// kiv_inference::adaptive_router.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/base/slot.hpp"
#include "kiv/inference/outcome/outcome_tracker.hpp"
#include "kiv/inference/records/request.hpp"
#include "kiv/inference/routing/calibration.hpp"
#include "kiv/inference/routing/router.hpp"
#include "kiv/inference/routing/routing_ext.hpp"

namespace kiv::inference {

// ---- Prompt task classification ------------------------------------------------------------

enum class TaskComplexity : std::uint8_t { Simple = 0, Medium = 1, Code = 2, Complex = 3 };
std::string_view task_complexity_name(TaskComplexity complexity) noexcept;

// The languages tried on a fenced block, in this order.
enum class SourceLanguage : std::uint8_t { Rust = 0, Python = 1, TypeScript = 2, JavaScript = 3, Go = 4 };

// The narrow view of the source-code symbol extractor the classifier needs. Implementations
// must be thread-safe.
class SymbolProbe {
 public:
  virtual ~SymbolProbe() = default;
  // True when `text` parses as `language` and yields at least one symbol; false when it cannot
  // be handled in that language or yields none.
  virtual bool yields_symbol(std::string_view text, SourceLanguage language) const = 0;
};

// `probe` may be null (nothing attached): every block then counts as not code.
TaskComplexity classify_prompt_task(std::string_view prompt, const SymbolProbe* probe = nullptr);
// The one capability a class requires: generate, generate, code, reasoning.
std::vector<ModelCapability> required_capabilities_for(TaskComplexity complexity);

// ---- Route selection -----------------------------------------------------------------------

enum class RoutingStrategy : std::uint8_t { SchemaBased = 0, ProfileBased = 1, Exploration = 2, Explicit = 3 };
std::string_view routing_strategy_name(RoutingStrategy strategy) noexcept;

struct CandidateScore {
  std::string model_id;
  double estimated_quality = 0.0;
  double score = 0.0;
  bool chosen = false;
  bool in_band = true;
  bool operator==(const CandidateScore&) const = default;
};

struct RoutingDecision {
  std::string model_id;
  std::string model_name;
  std::string reason;
  std::vector<std::string> fallbacks;
  std::vector<CandidateScore> candidates;
  double score = 0.5;
  std::uint64_t context_length = 0;
  bool needs_compaction = false;
  TaskComplexity complexity = TaskComplexity::Simple;
  RoutingStrategy strategy = RoutingStrategy::SchemaBased;
  TaskType task = TaskType::generate;
};

// The decision the generate path builds for a model the caller named.
RoutingDecision explicit_routing_decision(std::string model_id);

struct RouteRequest {
  std::string_view prompt;
  std::uint64_t needed_tokens = 0;  // prompt estimate + max output tokens (saturating)
  std::uint64_t prompt_tokens = 0;
  std::uint64_t max_output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  const IntentHint* intent = nullptr;
  const UnifiedRegistry* registry = nullptr;
  const OutcomeTracker* tracker = nullptr;
  Workload workload = Workload::interactive;
  bool has_tools = false;
  bool has_images = false;
  // Whether an OpenRouter key source exists; asked at most once, and only when the registry
  // lists an OpenRouter model. Unset: no key.
  std::function<bool()> openrouter_key_present;
};

// The random source of Thompson sampling: uniform doubles in [0, 1) with 53 bits.
class UniformSource {
 public:
  virtual ~UniformSource() = default;
  virtual double next() = 0;
};

// A seeded 64-bit Mersenne twister.
class SeededUniformSource final : public UniformSource {
 public:
  explicit SeededUniformSource(std::uint64_t seed) : engine_(seed) {}
  double next() override;

 private:
  std::mt19937_64 engine_;
};

// One Gamma(shape, 1) draw, shape > 0.
double sample_gamma(UniformSource& random, double shape);

// Thompson sampling over the ranked (id, score) list; an empty list gives ("", SchemaBased).
std::pair<std::string, RoutingStrategy> choose_by_thompson_sampling(
    std::uint64_t min_observations, double exploration_weight,
    const std::vector<std::pair<std::string, double>>& ranked, const OutcomeTracker& tracker, UniformSource& random);

class AdaptiveRouter {
 public:
  // `is_managed_route` recognises the maker's managed route models; unset, no model is one.
  AdaptiveRouter(RouterSettings settings, std::shared_ptr<SharedCircuitBreakers> breakers,
                 std::unique_ptr<UniformSource> random,
                 std::function<bool(const ModelSchema&)> is_managed_route = {});

  const RouterSettings& settings() const noexcept { return settings_; }
  SharedCircuitBreakers& breakers() const noexcept { return *breakers_; }
  void attach_symbol_probe(std::shared_ptr<const SymbolProbe> probe) noexcept { probe_.set(std::move(probe)); }
  std::shared_ptr<const SymbolProbe> symbol_probe() const noexcept { return probe_.get(); }

  // The effective workload of the intent's preference flags, then score_route_candidates.
  RoutingDecision route_request(const RouteRequest& request) const;
  RoutingDecision score_route_candidates(const RouteRequest& request) const;

  bool is_managed_route_model(const ModelSchema& model) const;
  bool is_proven_local_model(const ModelSchema& model, TaskType task, const OutcomeTracker& tracker) const;

 private:
  friend struct RouteScoring;

  RouterSettings settings_;
  std::shared_ptr<SharedCircuitBreakers> breakers_;
  mutable std::mutex random_mu_;
  std::unique_ptr<UniformSource> random_;
  std::function<bool(const ModelSchema&)> is_managed_route_;
  kiv::base::SharedSlot<const SymbolProbe> probe_;
};

// The workload a request is scored under: high_stakes or prefer_quality give quality,
// prefer_fast fastest, prefer_local local_preferred (first rule that holds).
Workload effective_workload(const IntentHint* intent, Workload workload) noexcept;
// generate for chat (and Simple/Medium without a task), classify, reasoning (and Complex), code.
TaskType routing_task_type(const IntentHint* intent, TaskComplexity complexity) noexcept;

}  // namespace kiv::inference
