// Route scores and quality estimates.
#include "kiv/inference/routing/calibration.hpp"

#include <algorithm>

#include "kiv/base/diag.hpp"
#include "kiv/base/diag_once.hpp"
#include "kiv/inference/routing/router.hpp"
#include "registry/model_queries.hpp"

namespace kiv::inference {

namespace {

// Turns a model's catalog data and its recorded outcomes into one routing score. prior_quality
// rates the model from benchmarks, tags or size; estimated_quality pulls that rating towards
// observed quality; score_model combines it with latency and cost under weights chosen by
// workload, then adds bonuses for local and private models. score_candidates runs this over a list
// and passes the needed token count along for the context fit. Nothing here changes the tracker or
// the settings.
constexpr std::string_view kCalibrationTarget = "kiv_inference::adaptive_router";

// Each set sums to 1, so with parts between 0 and 1 the weighted sum stays in that range before
// bonuses. Keep the sum when changing a row, or scores under different workloads stop being
// comparable.
struct Weights {
  double quality, latency, cost;
};

// The code flag matters for interactive and local_preferred alone; there it moves weight from
// latency or cost to quality.
Weights weights_for(bool code, Workload workload) {
  switch (workload) {
    case Workload::interactive: return code ? Weights{0.62, 0.28, 0.10} : Weights{0.45, 0.40, 0.15};
    case Workload::batch: return {0.60, 0.15, 0.25};
    case Workload::background: return {0.65, 0.05, 0.30};
    case Workload::local_preferred: return code ? Weights{0.62, 0.28, 0.10} : Weights{0.55, 0.20, 0.25};
    case Workload::fastest: return {0.10, 0.85, 0.05};
    case Workload::quality: return {0.85, 0.05, 0.10};
  }
  return {0.45, 0.40, 0.15};
}

// Added for local sources on top of the source bonus in score_model; a local batch model can get
// 0.15 + 0.08 = 0.23.
double local_workload_bonus(Workload workload) {
  switch (workload) {
    case Workload::interactive: return 0.0;
    case Workload::batch: return 0.08;
    case Workload::background: return 0.15;
    case Workload::local_preferred: return 0.20;
    case Workload::fastest: return 0.20;
    case Workload::quality: return 0.0;
  }
  return 0.0;
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

bool remote_or_proprietary(const ModelSource& s) {
  return std::holds_alternative<RemoteApiSource>(s) || std::holds_alternative<ProprietarySource>(s);
}

}  // namespace

double prior_quality(const ModelSchema& model) { return prior_quality(model, frontier_refs()); }

double prior_quality(const ModelSchema& model, const FrontierRefs& refs) {
  const bool local = is_local_source(model.source);
  // The result is the mean over the model's benchmarks. With a reference of 0.8, a score of 0.4
  // gives 0.4 + 0.52 * 0.5 = 0.66 and a score of 0.8 gives 0.92, so a benchmark prior never
  // reaches 1.
  if (!model.public_benchmarks.empty()) {
    double sum = 0.0;
    for (const BenchmarkScore& b : model.public_benchmarks) {
      const auto ref = refs.find(b.name);
      if (ref != refs.end() && ref->second > 0.0) {
        if (b.score > ref->second) {
          // The catalog is the cause, met at every routing: said once per model and benchmark.
          static constinit kiv::base::diag::OncePerCause said;
          // The newline keeps id and benchmark apart in the key, so two different pairs do not run
          // together into the same text.
          said.emit(kiv::base::diag::Level::warn, kCalibrationTarget, model.id + '\n' + b.name, kAboveFrontierWarning,
                    {{"model", model.id}, {"benchmark", b.name}, {"score", b.score}, {"frontier_ref", ref->second}});
        }
        sum += 0.4 + 0.52 * std::clamp(b.score / ref->second, 0.0, 1.0);
      } else {
        // Without a usable reference the raw score is taken but boxed in, and a local model can
        // claim no more than 0.6 this way.
        sum += local ? std::clamp(b.score, 0.3, 0.6) : std::clamp(b.score, 0.4, 0.92);
      }
    }
    return clamp01(sum / static_cast<double>(model.public_benchmarks.size()));
  }
  if (remote_or_proprietary(model.source)) {
    // The order decides: a community model gets 0.48 whatever its tags, and one tagged both
    // frontier and balanced gets 0.85.
    if (model.trust_tier == TrustTier::community) return 0.48;
    if (has_tag(model, "openrouter") && has_tag(model, "frontier")) return 0.85;
    if (has_tag(model, "openrouter") && has_tag(model, "balanced")) return 0.72;
    return 0.6;
  }
  const std::uint64_t size = model.cost.size_mb.value_or(0);
  // A missing size and a size of 0 are treated alike and land between the two smallest classes,
  // 0.30 and 0.38.
  if (size == 0) return 0.35;
  if (size < 1000) return 0.30;
  if (size < 2000) return 0.38;
  if (size < 3000) return 0.45;
  if (size < 6000) return 0.52;
  return 0.60;
}

double estimated_quality(const ModelSchema& model, TaskType task, const OutcomeTracker& tracker) {
  double p = prior_quality(model);
  const auto it = tracker.profiles().find(model.id);
  if (it == tracker.profiles().end()) return p;
  const ModelOutcomeStats& profile = it->second;
  double q = profile.ema_quality;
  std::uint64_t a = profile.prior_sample_size;
  std::uint64_t b = profile.quality_observations;
  // Task figures replace all three values together, so the quality and the sample counts behind it
  // come from the same source.
  if (const TaskOutcomeStats* ts = task_stats_for(profile, task)) {
    q = ts->ema_quality;
    a = ts->prior_sample_size;
    b = ts->quality_observations;
  }
  // A live observation counts twice as much as a prior sample. With b = 4 and a = 0, n is 8 and
  // the weight 8 / 12, so a prior of 0.6 and an observed 0.9 give 0.8. With n = 0 the prior
  // stands.
  const double n = 2.0 * static_cast<double>(b) + static_cast<double>(a);
  p = p + n / (n + 4.0) * (q - p);
  return clamp01(p);
}

double score_model(const RouterSettings& settings, const ModelSchema& model, TaskType task,
                   const OutcomeTracker& tracker, Workload workload, const ScoreTokens& tokens) {
  const bool local = is_local_source(model.source);
  const double quality = estimated_quality(model, task, tracker);

  double latency;
  if (local) {
    // Speed becomes the time for 200 tokens, scaled so that 10 seconds or more scores 0. At 50
    // tokens per second that is 4000 ms, or 0.6; tagged moe on an MLX source it drops to 25, 8000
    // ms and 0.2.
    if (model.performance.tokens_per_second) {
      double tps = *model.performance.tokens_per_second;
      if (has_tag(model, "moe")) tps *= std::holds_alternative<MlxSource>(model.source) ? 0.5 : 0.1;
      const double ms = tps > 0.0 ? 200.0 / tps * 1000.0 : 10000.0;
      latency = clamp01(1.0 - ms / 10000.0);
    } else {
      latency = 0.5;
    }
  } else if (model.performance.latency_p50_ms) {
    latency = clamp01(1.0 - static_cast<double>(*model.performance.latency_p50_ms) / 10000.0);
  } else {
    latency = 0.3;
  }

  const auto profile_it = tracker.profiles().find(model.id);
  if (profile_it != tracker.profiles().end()) {
    const ModelOutcomeStats& profile = profile_it->second;
    const std::uint64_t c = profile.total_calls;
    const std::uint64_t m = settings.min_observations;
    const TaskOutcomeStats* ts = task_stats_for(profile, task);
    double measured;
    // The task's own average is preferred; the average over all calls is the fallback.
    if (ts != nullptr && (ts->calls > 0 || ts->avg_latency_ms > 0.0)) measured = ts->avg_latency_ms;
    else measured = c == 0 ? 0.0 : static_cast<double>(profile.total_latency_ms) / static_cast<double>(c);
    const double measured_score = clamp01(1.0 - measured / 10000.0);
    // Measurements take over from the catalog figure gradually. With m = 5, c = 2, a catalog score
    // of 0.5 and a measured 0.8, the result is 0.5 * 0.6 + 0.8 * 0.4 = 0.62. The blend is reached
    // with c below m, so its divisor is not zero.
    if (c >= m) {
      latency = measured_score;
    } else if (c > 0) {
      const double w = static_cast<double>(c) / static_cast<double>(m);
      // With no calls counted, a task average above zero still replaces the catalog figure
      // outright.
      latency = latency * (1.0 - w) + measured_score * w;
    } else if (ts != nullptr && ts->avg_latency_ms > 0.0) {
      latency = clamp01(1.0 - ts->avg_latency_ms / 10000.0);
    }
  }

  double cost;
  if (local) {
    cost = 1.0;
  } else if (!model.cost.output_per_mtok) {
    cost = 0.5;
  } else {
    double per_1k;
    // With no token counts the output price stands in for the whole request: 15 per million is
    // 0.015 per thousand and scores 0.85. A cost of 0.1 per thousand or more scores 0.
    if (tokens.input == 0 && tokens.output == 0 && tokens.cache_read == 0 && tokens.cache_write == 0) {
      per_1k = *model.cost.output_per_mtok / 1000.0;
    } else {
      const double total = estimate_request_cost(model.cost, tokens.input, tokens.output, tokens.cache_read,
                                                 tokens.cache_write);
      // The floor of 1 prevents a division by zero when the counts hold cache tokens alone.
      per_1k = total * 1000.0 / static_cast<double>(std::max<std::uint64_t>(tokens.input + tokens.output, 1));
    }
    cost = clamp01(1.0 - per_1k / 0.1);
  }

  const Weights w = weights_for(task == TaskType::code, workload);
  double source_bonus = 0.0;
  const bool latency_sensitive = workload == Workload::interactive || workload == Workload::local_preferred ||
                                 workload == Workload::fastest;
  if (latency_sensitive) {
    if (settings.local_models_enabled && local)
      kiv::base::diag::debug(kCalibrationTarget, kLocalBonusSuppressed, {{"model", model.id}});
  } else if (settings.local_models_enabled && local) {
    source_bonus = 0.15;
  }
  double workload_bonus = local ? local_workload_bonus(workload) : 0.0;
  double vllm_bonus = std::holds_alternative<VllmMlxSource>(model.source) ? 0.2 : 0.0;
  double private_bonus = has_tag(model, "low_latency") && has_tag(model, "private") ? 0.12 : 0.0;
  // This must follow the other bonus assignments, because a local model under the quality workload
  // has already been given the source bonus above.
  if (workload == Workload::quality) source_bonus = workload_bonus = vllm_bonus = private_bonus = 0.0;

  return w.quality * quality + w.latency * latency + w.cost * cost + source_bonus + workload_bonus + vllm_bonus +
         private_bonus;
}

// Ranges from -0.15 to 0.1. A window of exactly the needed size gives 0, 2.5 times gives 0.05, and
// 4 times or more gives the full 0.1. An unknown length or need changes nothing.
double context_fit_adjustment(std::uint64_t context_length, std::uint64_t needed_tokens) noexcept {
  if (needed_tokens == 0 || context_length == 0) return 0.0;
  const double ratio = static_cast<double>(context_length) / static_cast<double>(needed_tokens);
  if (ratio >= 1.0) return (std::min(ratio, 4.0) - 1.0) / 3.0 * 0.1;
  return -0.15;
}

std::vector<std::pair<std::string, double>> score_candidates(const std::vector<const ModelSchema*>& candidates,
                                                             const RouterSettings& settings, TaskType task,
                                                             const OutcomeTracker& tracker, Workload workload,
                                                             const ScoreTokens& tokens, std::uint64_t needed_tokens) {
  std::vector<std::pair<std::string, double>> out;
  out.reserve(candidates.size());
  score_candidates_with_context_fit(
      candidates, [&](const ModelSchema& m) { return score_model(settings, m, task, tracker, workload, tokens); },
      needed_tokens, out);
  return out;
}

}  // namespace kiv::inference
