// Prompt task classification and adaptive route selection.
#include "kiv/inference/routing/adaptive_router.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <unordered_set>

#include "kiv/base/diag.hpp"
#include "kiv/base/no_destroy.hpp"
#include "kiv/base/utf8.hpp"
#include "registry/model_queries.hpp"

namespace kiv::inference {

namespace {

constexpr std::string_view kAdaptiveRouterTarget = "kiv_inference::adaptive_router";

// Counts the starts of runs of non-space characters, decoding UTF-8 so that Unicode spaces
// separate words too. Invalid bytes count as word characters. "ab  cd" gives 2, and an empty text
// gives 0.
std::uint64_t count_words(std::string_view text) {
  std::uint64_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const kiv::base::utf8::Decoded d = kiv::base::utf8::decode(text, i);
    const bool space = d.valid && kiv::base::utf8::is_white_space(d.code_point);
    if (!space && !in_word) ++words;
    in_word = !space;
    i += d.length;
  }
  return words;
}

// Collects the text between pairs of triple backticks. The rest of the opening line, usually a
// language name, is skipped: a fence "py" followed by the line "x" yields "x" and its line feed. A
// fence that is not closed yields no block. The views point into the prompt and must not outlive
// it.
std::vector<std::string_view> fenced_blocks(std::string_view prompt) {
  std::vector<std::string_view> blocks;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = prompt.find("```", pos);
    if (open == std::string_view::npos) break;
    const std::size_t after_fence = open + 3;
    const std::size_t line_feed = prompt.find('\n', after_fence);
    const std::size_t body = line_feed == std::string_view::npos ? after_fence : line_feed + 1;
    const std::size_t close = prompt.find("```", body);
    if (close == std::string_view::npos) break;
    blocks.push_back(prompt.substr(body, close - body));
    // Continues after the closing fence, which would otherwise be read as the opening of the next
    // block.
    pos = close + 3;
  }
  return blocks;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> cues) {
  for (std::string_view cue : cues)
    if (text.find(cue) != std::string_view::npos) return true;
  return false;
}

// Counts matches that do not overlap. The needle must not be empty, since the search position
// would then stop advancing and the loop would not end.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

// Looks for three signs of several edits in a lower-cased prompt: two different list numbers from
// 1 to 5, one telling phrase, or two bullets that begin with a known verb. "1. rename x 2. add y"
// counts two numbers and qualifies; "- add a" followed by "- fix b" qualifies through the bullets.
bool wants_multiple_tool_calls(std::string_view lower) {
  int numbered = 0;
  for (int n = 1; n <= 5; ++n) {
    const std::string paren = std::to_string(n) + ") ";
    const std::string period = std::to_string(n) + ". ";
    // A number counts once even when both of its forms appear, so "1) " together with "1. " is
    // still a single list entry.
    if (lower.find(paren) != std::string_view::npos || lower.find(period) != std::string_view::npos) ++numbered;
  }
  if (numbered >= 2) return true;
  if (contains_any(lower, {"multiple edits", "several changes", "three changes", "two changes", "all of the following",
                           "each of these", "do both", "do all", "and also", "additionally", "as well as",
                           "then also"}))
    return true;
  std::size_t bullets = 0;
  for (std::string_view phrase :
       {"- add ", "- update ", "- change ", "- remove ", "- fix ", "- edit ", "- implement ", "- create "})
    bullets += count_occurrences(lower, phrase);
  return bullets >= 2;
}

ModelCapability capability_of(TaskType task) {
  switch (task) {
    case TaskType::generate: return ModelCapability::generate;
    case TaskType::embed: return ModelCapability::embed;
    case TaskType::classify: return ModelCapability::classify;
    case TaskType::code: return ModelCapability::code;
    case TaskType::reasoning: return ModelCapability::reasoning;
  }
  return ModelCapability::generate;
}

std::string_view workload_name(Workload w) {
  switch (w) {
    case Workload::interactive: return "interactive";
    case Workload::batch: return "batch";
    case Workload::background: return "background";
    case Workload::local_preferred: return "local_preferred";
    case Workload::fastest: return "fastest";
    case Workload::quality: return "quality";
  }
  return "interactive";
}

void push_unique(std::vector<ModelCapability>& list, ModelCapability c) {
  if (std::find(list.begin(), list.end(), c) == list.end()) list.push_back(c);
}

bool has_all(const ModelSchema& m, const std::vector<ModelCapability>& required) {
  for (ModelCapability c : required)
    if (!model_has_capability(m, c)) return false;
  return true;
}

// snprintf limits the output to the buffer, so a very large value is cut short and does not
// overrun it.
std::string format_fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// What one routing call has worked out before filtering.
struct FilterContext {
  std::vector<ModelCapability> required;
  const std::unordered_set<std::string>* excluded;
  bool openrouter_key = false;
  bool require_ready = false;
};

}  // namespace

// ---- Classification ------------------------------------------------------------------------

std::string_view task_complexity_name(TaskComplexity complexity) noexcept {
  switch (complexity) {
    case TaskComplexity::Simple: return "Simple";
    case TaskComplexity::Medium: return "Medium";
    case TaskComplexity::Code: return "Code";
    case TaskComplexity::Complex: return "Complex";
  }
  return "Simple";
}

// Sorts a prompt by cheap text cues, without calling a model. The checks have a fixed rank: code
// or repair cues win over length and reasoning cues, and those win over short or factual prompts.
// "Fix the architecture" is therefore Code although "architecture" is a reasoning cue.
TaskComplexity classify_prompt_task(std::string_view prompt, const SymbolProbe* probe) {
  const std::string lower = kiv::base::utf8::to_lower(prompt);
  // Estimates tokens as 1.3 per word, rounded down. 23 words give 29 and still count as short,
  // while 24 give 31. 385 words give 500, which is not yet above the limit for Complex; 386 give
  // 501.
  const auto est = static_cast<std::uint64_t>(static_cast<double>(count_words(prompt)) * 1.3);

  bool code = false;
  const std::vector<std::string_view> blocks = fenced_blocks(prompt);
  // Once a prompt has closed fences, only the symbol probe decides whether it holds code, and
  // without a probe the fences add nothing. The text cues below serve prompts with no closed
  // fence; the backtick cue among them catches a fence left open.
  if (!blocks.empty()) {
    for (std::string_view block : blocks) {
      const std::string_view trimmed = kiv::base::utf8::trim_white_space(block);
      if (trimmed.empty()) continue;
      for (SourceLanguage language : {SourceLanguage::Rust, SourceLanguage::Python, SourceLanguage::TypeScript,
                                      SourceLanguage::JavaScript, SourceLanguage::Go}) {
        if (probe != nullptr && probe->yields_symbol(trimmed, language)) {
          code = true;
          break;
        }
      }
      if (code) break;
    }
  } else {
    // These cues are matched against the original prompt, so case matters here, while the cues
    // further down use the lower-cased copy.
    code = contains_any(prompt, {"```", "fn ", "def ", "class ", "import ", "require(", "async fn", "pub fn",
                                 "function ", "const ", "let ", "var ", "#include", "package ", "impl "});
  }
  const bool fix = contains_any(lower, {"fix", "repair", "debug", "refactor", "broken", "failing", "error", "bug"});
  const bool reasoning =
      contains_any(lower, {"analyze", "compare", "explain why", "step by step", "think through", "evaluate",
                           "trade-off", "tradeoff", "pros and cons", "architecture", "design", "strategy", "optimize",
                           "comprehensive"});
  const bool factual = contains_any(lower, {"what is", "who is", "when did", "where is", "how many", "yes or no",
                                            "true or false", "name the", "list the", "define "});
  if (code || fix) return TaskComplexity::Code;
  if (est > 500 || reasoning) return TaskComplexity::Complex;
  if (est <= 29) return TaskComplexity::Simple;
  // Has an effect only for estimates from 30 to 500, since shorter and longer prompts have already
  // been decided above.
  if (factual) return TaskComplexity::Simple;
  return TaskComplexity::Medium;
}

std::vector<ModelCapability> required_capabilities_for(TaskComplexity complexity) {
  switch (complexity) {
    case TaskComplexity::Simple:
    case TaskComplexity::Medium: return {ModelCapability::generate};
    case TaskComplexity::Code: return {ModelCapability::code};
    case TaskComplexity::Complex: return {ModelCapability::reasoning};
  }
  return {ModelCapability::generate};
}

// ---- Small pieces of routing ---------------------------------------------------------------

std::string_view routing_strategy_name(RoutingStrategy strategy) noexcept {
  switch (strategy) {
    case RoutingStrategy::SchemaBased: return "SchemaBased";
    case RoutingStrategy::ProfileBased: return "ProfileBased";
    case RoutingStrategy::Exploration: return "Exploration";
    case RoutingStrategy::Explicit: return "Explicit";
  }
  return "SchemaBased";
}

RoutingDecision explicit_routing_decision(std::string model_id) {
  RoutingDecision d;
  // The id also serves as the name, because no registry is consulted here. It has to be copied
  // before the next line moves it away.
  d.model_name = model_id;
  d.model_id = std::move(model_id);
  d.reason = "explicit model";
  d.score = 0.5;
  d.strategy = RoutingStrategy::Explicit;
  return d;
}

// The order of the checks settles conflicting hints: high stakes beats everything, and a hint with
// both prefer_fast and prefer_quality gives fastest. Without a matching flag the caller's workload
// stands.
Workload effective_workload(const IntentHint* intent, Workload workload) noexcept {
  if (intent == nullptr) return workload;
  if (intent->high_stakes) return Workload::quality;
  if (intent->prefer_fast) return Workload::fastest;
  if (intent->prefer_quality) return Workload::quality;
  if (intent->prefer_local) return Workload::local_preferred;
  return workload;
}

// A task named in the hint overrides what the prompt looked like; the complexity decides only when
// there is no hint or it names no task.
TaskType routing_task_type(const IntentHint* intent, TaskComplexity complexity) noexcept {
  if (intent != nullptr && intent->task) {
    switch (*intent->task) {
      case TaskHint::chat: return TaskType::generate;
      case TaskHint::classify: return TaskType::classify;
      case TaskHint::reasoning: return TaskType::reasoning;
      case TaskHint::code: return TaskType::code;
    }
  }
  switch (complexity) {
    case TaskComplexity::Simple:
    case TaskComplexity::Medium: return TaskType::generate;
    case TaskComplexity::Code: return TaskType::code;
    case TaskComplexity::Complex: return TaskType::reasoning;
  }
  return TaskType::generate;
}

// For a 64-bit engine value, this keeps the top 53 bits, as many as a double holds exactly, and
// scales them by 2^-53. The result lies in [0, 1) and cannot round up to 1.
double SeededUniformSource::next() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }

// Draws from a gamma distribution with scale 1 by the Marsaglia-Tsang rejection method. The shape
// must be above zero; the caller ensures this with a floor of 0.01.
double sample_gamma(UniformSource& random, double shape) {
  if (shape < 1.0) {
    // The method needs a shape of at least 1, so a smaller one is raised by 1 and the draw is
    // scaled back by u^(1/shape). Here u is taken before the recursive call; changing that order
    // would change the results for a fixed seed.
    const double u = random.next();
    return sample_gamma(random, shape + 1.0) * std::pow(u, 1.0 / shape);
  }
  // For shape 1 this gives d = 0.667 and c = 1/sqrt(6) = 0.408.
  const double d = shape - 1.0 / 3.0;
  const double c = 1.0 / std::sqrt(9.0 * d);
  constexpr double kTwoPi = 6.283185307179586;
  while (true) {
    const double u1 = random.next();
    const double u2 = random.next();
    // The Box-Muller transform makes a normal value from two uniform ones. The lower bound on u1
    // prevents log(0), which would make x infinite.
    const double x = std::sqrt(-2.0 * std::log(std::max(u1, 1e-300))) * std::cos(kTwoPi * u2);
    const double t = 1.0 + c * x;
    // A value at or below zero must be rejected before it is cubed, because the exact test below
    // takes the logarithm of the cube.
    if (t <= 0.0) continue;
    const double v = t * t * t;
    const double u = random.next();
    // A quick acceptance test without logarithms; draws that fail it go on to the exact test on
    // the next line, and a failure there starts a new round.
    if (u < 1.0 - 0.0331 * x * x * x * x) return d * v;
    if (std::log(u) < x * x / 2.0 + d * (1.0 - v + std::log(v))) return d * v;
  }
}

// Picks a model by drawing one value per candidate from a Beta distribution and keeping the
// highest, so strong models usually win while uncertain ones still get tried. The score acts as
// prior knowledge and recorded outcomes are added to it. An empty list yields an empty id.
std::pair<std::string, RoutingStrategy> choose_by_thompson_sampling(
    std::uint64_t min_observations, double exploration_weight,
    const std::vector<std::pair<std::string, double>>& ranked, const OutcomeTracker& tracker, UniformSource& random) {
  if (ranked.empty()) return {"", RoutingStrategy::SchemaBased};
  std::size_t best = 0;
  double best_draw = -1.0;
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    // Clamped because a score outside 0 to 1 would make one of the two prior shares negative.
    const double s = std::clamp(ranked[i].second, 0.0, 1.0);
    double successes = 0.0;
    double failures = 0.0;
    if (const auto it = tracker.profiles().find(ranked[i].first); it != tracker.profiles().end()) {
      successes = static_cast<double>(it->second.success_count);
      failures = static_cast<double>(it->second.fail_count);
    }
    // With weight 2, score 0.8, 3 successes and 1 failure, a is 1.6 + 3 = 4.6 and b is 0.4 + 1 =
    // 1.4, a mean near 0.77. The floor of 0.01 keeps both shapes above zero, as sample_gamma
    // requires.
    const double a = std::max(exploration_weight * s + successes, 0.01);
    const double b = std::max(exploration_weight * (1.0 - s) + failures, 0.01);
    const double x = sample_gamma(random, a);
    const double y = sample_gamma(random, b);
    // Two gamma draws x and y give the Beta draw x / (x + y). With tiny shapes both can underflow
    // to zero, and the middle value 0.5 then stands in for 0/0.
    const double draw = x + y == 0.0 ? 0.5 : x / (x + y);
    if (i == 0 || draw > best_draw) {
      best = i;
      best_draw = draw;
    }
  }
  const std::string& id = ranked[best].first;
  const auto it = tracker.profiles().find(id);
  // The strategy label describes how much evidence the chosen model has, not how it was drawn: no
  // profile or no calls means the schema prior, enough calls mean its profile, and anything
  // between is exploration. With min_observations at 0, a profile without calls is already
  // labelled ProfileBased.
  RoutingStrategy strategy;
  if (it == tracker.profiles().end()) strategy = RoutingStrategy::SchemaBased;
  else if (it->second.total_calls >= min_observations) strategy = RoutingStrategy::ProfileBased;
  else if (it->second.total_calls == 0) strategy = RoutingStrategy::SchemaBased;
  else strategy = RoutingStrategy::Exploration;
  return {id, strategy};
}

// ---- The router ----------------------------------------------------------------------------

AdaptiveRouter::AdaptiveRouter(RouterSettings settings, std::shared_ptr<SharedCircuitBreakers> breakers,
                               std::unique_ptr<UniformSource> random,
                               std::function<bool(const ModelSchema&)> is_managed_route)
    : settings_(std::move(settings)),
      breakers_(std::move(breakers)),
      random_(std::move(random)),
      is_managed_route_(std::move(is_managed_route)) {
  // A null breaker set or random source is replaced here, so the routing code can use both without
  // checking.
  if (!breakers_) breakers_ = std::make_shared<SharedCircuitBreakers>(0, 0);
  if (!random_) random_ = std::make_unique<SeededUniformSource>(std::random_device{}());
}

// Without a predicate, no model counts as managed and the managed-route preferences have no
// effect.
bool AdaptiveRouter::is_managed_route_model(const ModelSchema& model) const {
  return is_managed_route_ && is_managed_route_(model);
}

// A local model is proven by enough calls at enough quality, either on this task or over all
// tasks. Weak figures for the task do not rule it out: the overall profile is still tried
// afterwards.
bool AdaptiveRouter::is_proven_local_model(const ModelSchema& model, TaskType task,
                                           const OutcomeTracker& tracker) const {
  if (!is_local_source(model.source)) return false;
  const auto it = tracker.profiles().find(model.id);
  if (it == tracker.profiles().end()) return false;
  const ModelOutcomeStats& profile = it->second;
  if (const TaskOutcomeStats* ts = task_stats_for(profile, task);
      ts != nullptr && ts->calls >= settings_.proven_local_min_calls &&
      ts->ema_quality >= settings_.proven_local_min_quality)
    return true;
  return profile.total_calls >= settings_.proven_local_min_calls &&
         profile.ema_quality >= settings_.proven_local_min_quality;
}

RoutingDecision AdaptiveRouter::route_request(const RouteRequest& request) const {
  // Works on a copy so that the caller's request stays as it was. Scoring reads the workload as
  // given, so the hint's speed, quality and local flags have to be folded into it first.
  RouteRequest effective = request;
  effective.workload = effective_workload(request.intent, request.workload);
  return score_route_candidates(effective);
}

// One call of score_route_candidates. The steps, in order:
//  1. what the prompt needs: its complexity, task and required capabilities;
//  2-3. the excluded models, whether an OpenRouter key exists, whether readiness is required;
//  4. eligibility of one model (capabilities, availability, memory, latency and price caps, rate
//     limits, breakers);
//  5. the eligible candidates, relaxing readiness and then the multi-tool requirement;
//  6. exclusion, keeping the full set when it would remove everything;
//  7. the managed-route preference for latency-sensitive work;
//  8. context fit, keeping every candidate (compaction needed) when none fits;
//  9. scoring and ranking;
// 10. the reliability band of quality-first work;
// 11. selection: the top score for quality, Thompson sampling otherwise;
// 12. the decision with its fallbacks, reason and candidate list;
// 13. the cold start when no candidate is eligible.
struct RouteScoring {
  // These four references are borrowed and must stay valid for the whole call. The fields after
  // them fill up as the steps run, so an object serves for one run() only.
  const AdaptiveRouter& router;
  const RouteRequest& request;
  const UnifiedRegistry& registry;
  const OutcomeTracker& tracker;
  TaskComplexity complexity = TaskComplexity::Simple;
  TaskType task = TaskType::generate;
  FilterContext ctx;
  std::unordered_set<std::string> excluded;
  std::vector<const ModelSchema*> all;
  std::string complexity_name;
  RoutingDecision decision;

  // The ranked (id, score) list and, at the same index, each candidate's schema.
  struct Ranking {
    // Both lists are in rank order, and reliability_band depends on their indices matching.
    std::vector<std::pair<std::string, double>> ranked;
    std::vector<const ModelSchema*> by_rank;
  };
  // Step 10's result: each ranked candidate's estimated quality and band membership.
  struct Band {
    std::vector<double> quality;
    std::vector<bool> in_band;
    bool applied = false;
    std::vector<std::pair<std::string, double>> selectable;
  };

  // A request may come without a registry or tracker; a shared empty one then takes its place, so
  // the later steps need no null checks.
  static const UnifiedRegistry& registry_of(const RouteRequest& request) {
    static const base::NoDestroy<UnifiedRegistry> kEmptyRegistry;
    return request.registry != nullptr ? *request.registry : *kEmptyRegistry;
  }
  static const OutcomeTracker& tracker_of(const RouteRequest& request) {
    static const base::NoDestroy<OutcomeTracker> kEmptyTracker;
    return request.tracker != nullptr ? *request.tracker : *kEmptyTracker;
  }

  RouteScoring(const AdaptiveRouter& router, const RouteRequest& request)
      : router(router), request(request), registry(registry_of(request)), tracker(tracker_of(request)) {}

  // 1.
  void read_needs() {
    const IntentHint* intent = request.intent;
    // Holding the shared pointer keeps the probe alive through the classification, even if another
    // thread replaces the router's probe meanwhile.
    const std::shared_ptr<const SymbolProbe> probe = router.probe_.get();
    complexity = classify_prompt_task(request.prompt, probe.get());
    task = routing_task_type(intent, complexity);
    // Requirements add up from the prompt, the task and the hint. A short prompt with a code hint
    // needs both generate and code, so a model with only one of them is not eligible.
    ctx.required = required_capabilities_for(complexity);
    push_unique(ctx.required, capability_of(task));
    if (intent != nullptr)
      for (ModelCapability c : intent->require) push_unique(ctx.required, c);
    if (request.has_images) ctx.required.push_back(ModelCapability::vision);
    if (request.has_tools) {
      ctx.required.push_back(ModelCapability::tool_use);
      if (wants_multiple_tool_calls(kiv::base::utf8::to_lower(request.prompt)))
        ctx.required.push_back(ModelCapability::multi_tool_call);
    }
  }

  // 2-3.
  void read_exclusions() {
    const IntentHint* intent = request.intent;
    if (intent != nullptr) excluded.insert(intent->exclude_models.begin(), intent->exclude_models.end());
    ctx.excluded = &excluded;
    all = registry.sorted_models();
    // The key check may read the environment and the secret store, so it runs only when the
    // registry holds an OpenRouter model that depends on it.
    if (std::any_of(all.begin(), all.end(), [](const ModelSchema* m) { return is_openrouter_model(*m); }))
      ctx.openrouter_key = request.openrouter_key_present && request.openrouter_key_present();
    ctx.require_ready = intent != nullptr && intent->require_ready;
  }

  // OpenRouter models depend on the key alone and their available flag is not read; other models
  // go by that flag.
  bool usable(const ModelSchema& m) const { return is_openrouter_model(m) ? ctx.openrouter_key : m.available; }

  // 4.
  bool is_route_candidate(const ModelSchema& m, bool ready_required) const {
    const RouterSettings& settings = router.settings_;
    if (!has_all(m, ctx.required)) return false;
    // Models with this tag are considered only when the request carries images, even if their
    // capabilities would cover a text prompt.
    if (!request.has_images && has_tag(m, "mlx-vlm-cli")) return false;
    if (!usable(m)) return false;
    if (ready_required && !m.ready) return false;
    const bool local = is_local_source(m.source);
    // A size equal to the budget is already too large: with 8000 MB, a model of 7999 passes and
    // one of 8000 does not. An unknown size counts as 0 and passes.
    if (local && m.cost.size_mb.value_or(0) >= settings.local_memory_budget_mb) return false;
    // A model without a measured median latency passes, so the cap does not shut out new models.
    if (settings.max_latency_ms && m.performance.latency_p50_ms &&
        *m.performance.latency_p50_ms > *settings.max_latency_ms)
      return false;
    // Prices are stored per million tokens and the cap is per thousand: 15 per million is compared
    // as 0.015. An unknown price counts as 0 and passes.
    if (settings.max_output_price_per_1k &&
        m.cost.output_per_mtok.value_or(0.0) / 1000.0 > *settings.max_output_price_per_1k)
      return false;
    if (local && !settings.local_models_enabled) return false;
    if (tracker.is_rate_limited(m.id)) return false;
    // Checked last, so the message appears only for models that the breaker alone keeps out.
    if (!router.breakers_->admits(m.id)) {
      kiv::base::diag::debug(kAdaptiveRouterTarget, "skipped by circuit breaker", {{"model", m.id}});
      return false;
    }
    return true;
  }

  std::vector<const ModelSchema*> filter(bool ready_required) const {
    std::vector<const ModelSchema*> out;
    for (const ModelSchema* m : all)
      if (is_route_candidate(*m, ready_required)) out.push_back(m);
    return out;
  }

  // 5.
  std::vector<const ModelSchema*> eligible_candidates() {
    const bool require_ready = ctx.require_ready;
    // Requirements are relaxed one at a time, and each step runs only if the previous one found
    // nothing: first with readiness, then without it, then both again without the multi-tool
    // capability. Images, tools and the other capabilities are not relaxed.
    std::vector<const ModelSchema*> candidates = filter(require_ready);
    if (candidates.empty() && require_ready) candidates = filter(false);
    if (candidates.empty() && std::find(ctx.required.begin(), ctx.required.end(), ModelCapability::multi_tool_call) !=
                                  ctx.required.end()) {
      // Changes the shared requirement list, so a cold start that follows does not ask for this
      // capability either. It is removed even when the hint itself required it.
      std::erase(ctx.required, ModelCapability::multi_tool_call);
      candidates = filter(require_ready);
      if (candidates.empty() && require_ready) candidates = filter(false);
    }
    return candidates;
  }

  // 13.
  RoutingDecision cold_start() {
    // Nothing passed the eligibility rules, so looser ones are tried from best to worst. The
    // latency and price caps, rate limits and breakers no longer apply, whereas the registry picks
    // made here do respect the exclusion list.
    const RouterSettings& settings = router.settings_;
    auto not_excluded = [&](const ModelSchema& m) { return !excluded.contains(m.id); };
    auto finish = [&](const ModelSchema& m, std::string_view how, double score) {
      decision.model_id = m.id;
      decision.model_name = m.name;
      decision.context_length = m.context_length;
      decision.score = score;
      decision.reason = complexity_name + " task → " + m.name + " (" + std::string(how) + ")";
      return decision;
    };
    // The highest by `key`, the last of equal maxima winning.
    auto best_by = [&](auto&& accept, auto&& key) -> const ModelSchema* {
      const ModelSchema* best = nullptr;
      // The call inside decltype is not evaluated; it only names the key's type, so an empty model
      // list does no harm here.
      decltype(key(*all.front())) best_key{};
      for (const ModelSchema* m : all) {
        if (!accept(*m)) continue;
        auto k = key(*m);
        // Written as "not less" so that a later equal key replaces the current best: keys 0.7,
        // 0.9, 0.9 select the third model.
        if (best == nullptr || !(k < best_key)) {
          best = m;
          best_key = k;
        }
      }
      return best;
    };
    // Images come first because a model without vision cannot serve them. A usable managed model
    // is preferred; otherwise the first vision model that is not excluded is taken, without the
    // usable check.
    if (request.has_images) {
      const std::vector<const ModelSchema*> vision = registry.models_with_capability(ModelCapability::vision);
      const ModelSchema* pick = nullptr;
      for (const ModelSchema* m : vision)
        if (not_excluded(*m) && usable(*m) && router.is_managed_route_model(*m)) {
          pick = m;
          break;
        }
      if (pick == nullptr)
        for (const ModelSchema* m : vision)
          if (not_excluded(*m)) {
            pick = m;
            break;
          }
      if (pick != nullptr) return finish(*pick, "cold start, vision fallback", 0.5);
    }
    if (!all.empty()) {
      auto prior = [](const ModelSchema& m) { return prior_quality(m); };
      if (settings.prefer_managed_routes) {
        if (const ModelSchema* m = best_by(
                [&](const ModelSchema& c) {
                  return usable(c) && not_excluded(c) && has_all(c, ctx.required) && router.is_managed_route_model(c);
                },
                prior))
          return finish(*m, "quality-first cold start", prior_quality(*m));
      }
      // A local model must still fit the memory budget here, although it need not be ready.
      if (const ModelSchema* m = best_by(
              [&](const ModelSchema& c) {
                return usable(c) && not_excluded(c) && is_local_source(c.source) &&
                       c.cost.size_mb.value_or(0) < settings.local_memory_budget_mb && has_all(c, ctx.required);
              },
              prior))
        return finish(*m, "capability-satisfying local cold start", prior_quality(*m));
      // Pairs compare their first member first, so any managed model beats any other: (true, 0.6)
      // ranks above (false, 0.9). Quality decides only within the same group.
      if (const ModelSchema* m = best_by(
              [&](const ModelSchema& c) { return usable(c) && not_excluded(c) && has_all(c, ctx.required); },
              [&](const ModelSchema& c) { return std::make_pair(router.is_managed_route_model(c), prior_quality(c)); }))
        return finish(*m, "capability-satisfying cold start", prior_quality(*m));
    }
    // Last resort: a fixed model name chosen by complexity. If the registry does not know it, the
    // name doubles as the id and the context length keeps its default.
    std::string name;
    switch (complexity) {
      case TaskComplexity::Simple: name = "Qwen3-0.6B"; break;
      case TaskComplexity::Medium: name = "Qwen3-1.7B"; break;
      case TaskComplexity::Code: name = "Qwen3-4B"; break;
      case TaskComplexity::Complex: name = settings.complex_fallback_model; break;
    }
    if (const ModelSchema* m = registry.find_by_name(name)) {
      decision.model_id = m->id;
      decision.context_length = m->context_length;
    } else {
      decision.model_id = name;
    }
    decision.model_name = name;
    decision.score = 0.5;
    decision.reason = complexity_name + " task → " + name + " (cold start, no candidates)";
    return decision;
  }

  // 6.
  void apply_exclusion(std::vector<const ModelSchema*>& candidates) const {
    if (excluded.empty()) return;
    std::vector<const ModelSchema*> kept;
    for (const ModelSchema* m : candidates)
      if (!excluded.contains(m->id)) kept.push_back(m);
    // Exclusion is a wish at this point: if it would remove every candidate, the list stays as it
    // was and routing goes on with the excluded models.
    if (kept.empty()) {
      std::string listed;
      // The unordered set has no stable order, so the ids are sorted to keep the log line the same
      // for the same exclusions.
      for (const std::string& id : std::set<std::string>(excluded.begin(), excluded.end()))
        listed += (listed.empty() ? "" : ",") + id;
      kiv::base::diag::debug(kAdaptiveRouterTarget, "model exclusion left no candidates; keeping full set", {{"exclude_set", listed}});
    } else {
      candidates = std::move(kept);
    }
  }

  // 7.
  void prefer_managed_routes(std::vector<const ModelSchema*>& candidates) const {
    const Workload workload = request.workload;
    const bool latency_sensitive = workload == Workload::interactive || workload == Workload::local_preferred ||
                                   workload == Workload::fastest;
    if (!router.settings_.prefer_managed_routes || !latency_sensitive) return;
    // Embedding and classification requests without tools or images keep their full candidate
    // list.
    if (!(request.has_tools || request.has_images || task == TaskType::generate || task == TaskType::code ||
          task == TaskType::reasoning))
      return;
    std::vector<const ModelSchema*> managed;
    std::vector<const ModelSchema*> proven;
    for (const ModelSchema* m : candidates) {
      if (router.is_managed_route_model(*m)) managed.push_back(m);
      if (router.is_proven_local_model(*m, task, tracker)) proven.push_back(m);
    }
    // The list is narrowed only when a managed candidate exists. Proven local models then take
    // precedence over the managed ones, and everything else is dropped, including from the later
    // fallbacks.
    if (!managed.empty()) candidates = proven.empty() ? std::move(managed) : std::move(proven);
  }

  // 8. Answers the candidates left out for their context (empty when compaction is needed) and
  // whether compaction is needed.
  std::pair<std::vector<const ModelSchema*>, bool> fit_context(std::vector<const ModelSchema*>& candidates) const {
    std::vector<const ModelSchema*> context_excluded;
    // Zero means the caller gave no token need, so no candidate is judged by its context.
    if (request.needed_tokens == 0) return {std::move(context_excluded), false};
    std::vector<const ModelSchema*> fitting;
    for (const ModelSchema* m : candidates) {
      // A context length of 0 means unknown and gets the benefit of the doubt. For 10000 needed
      // tokens, a model with 8192 is left out while those with 32768 and 0 stay.
      if (m->context_length == 0 || m->context_length >= request.needed_tokens) fitting.push_back(m);
      else context_excluded.push_back(m);
    }
    if (fitting.empty()) {
      kiv::base::diag::debug(kAdaptiveRouterTarget, "no model fits full prompt — compaction will be needed",
                             {{"prompt_tokens", request.prompt_tokens}, {"candidates", candidates.size()}});
      // The candidates stay untouched and the left-out list is empty, because those models are all
      // still in the ranking and would otherwise be listed in both places.
      return {{}, true};
    }
    candidates = std::move(fitting);
    return {std::move(context_excluded), false};
  }

  ScoreTokens score_tokens() const {
    ScoreTokens tokens;
    // needed_tokens covers the reserved output too, so that part is taken off again; the
    // comparison keeps the unsigned subtraction from wrapping. With 12000 needed, 4000 output and
    // a prompt of 7000, the input is 8000; a prompt of 9000 would raise it to 9000.
    const std::uint64_t without_output =
        request.needed_tokens > request.max_output_tokens ? request.needed_tokens - request.max_output_tokens : 0;
    tokens.input = std::max(without_output, request.prompt_tokens);
    tokens.output = request.max_output_tokens;
    tokens.cache_read = request.cache_read_tokens;
    tokens.cache_write = request.cache_write_tokens;
    return tokens;
  }

  // 9. Highest score first; equal scores keep the candidates' order.
  Ranking rank(const std::vector<const ModelSchema*>& candidates, const ScoreTokens& tokens) const {
    std::vector<std::pair<std::string, double>> scored = score_candidates(
        candidates, router.settings_, task, tracker, request.workload, tokens, request.needed_tokens);
    Ranking out;
    out.by_rank = candidates;
    // Sorts positions and not the scores themselves, so that each schema can follow its score.
    // Scores 0.4, 0.9, 0.4 give the order 1, 0, 2. This relies on score_candidates returning one
    // entry per candidate in the same order.
    std::vector<std::size_t> order(scored.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return scored[a].second > scored[b].second; });
    out.ranked.reserve(order.size());
    for (std::size_t i : order) {
      // Moving the entries out has to wait until the sort is done, since its comparison still
      // reads them.
      out.ranked.push_back(std::move(scored[i]));
      out.by_rank[out.ranked.size() - 1] = candidates[i];
    }
    kiv::base::diag::debug(kAdaptiveRouterTarget, "route scoring",
                           {{"workload", workload_name(request.workload)}, {"task", task_type_name(task)},
                            {"candidates", candidates.size()}, {"scored", out.ranked.size()}});
    return out;
  }

  // 10.
  Band reliability_band(const Ranking& ranking) const {
    const auto& ranked = ranking.ranked;
    const Workload workload = request.workload;
    Band band;
    band.quality.assign(ranked.size(), 0.0);
    // Computed for every ranked model, even if no band is applied, because decide() reports the
    // quality of each one.
    for (std::size_t i = 0; i < ranked.size(); ++i)
      band.quality[i] = estimated_quality(*ranking.by_rank[i], task, tracker);
    band.in_band.assign(ranked.size(), true);
    band.selectable = ranked;
    // Quality work uses the band for every task; interactive and batch work use it only for code
    // and reasoning. With a single candidate there is nothing to restrict.
    const bool band_workload = workload == Workload::quality ||
                               ((workload == Workload::interactive || workload == Workload::batch) &&
                                (task == TaskType::code || task == TaskType::reasoning));
    if (!band_workload || ranked.size() < 2) return band;
    const double best = *std::max_element(band.quality.begin(), band.quality.end());
    std::vector<std::pair<std::string, double>> members;
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      // The small excess over 0.02 absorbs floating-point rounding at the edge. If the best
      // quality is 0.90, a model at 0.88 is in the band and one at 0.87 is not.
      band.in_band[i] = best - band.quality[i] <= 0.020000001;
      if (band.in_band[i]) members.push_back(ranked[i]);
    }
    if (!members.empty()) {
      band.applied = true;
      kiv::base::diag::debug(kAdaptiveRouterTarget, "outcome-first: selection restricted to reliability band",
                             {{"task", task_type_name(task)}, {"band", 0.02}, {"band_size", members.size()}});
      band.selectable = std::move(members);
    } else {
      // The best model lies in its own band, so this is reached only when the qualities are not
      // finite numbers; the full ranking then stays selectable.
      std::fill(band.in_band.begin(), band.in_band.end(), true);
    }
    return band;
  }

  // 11.
  std::string select(const std::vector<std::pair<std::string, double>>& selectable) {
    std::string chosen;
    if (request.workload == Workload::quality) {
      // Quality work takes the top score without chance. Because of ">=", the last of several
      // equal top scores wins: a at 0.9 followed by b at 0.9 selects b.
      double top = 0.0;
      for (std::size_t i = 0; i < selectable.size(); ++i)
        if (i == 0 || selectable[i].second >= top) {
          top = selectable[i].second;
          chosen = selectable[i].first;
        }
      decision.strategy = RoutingStrategy::SchemaBased;
    } else {
      // Drawing changes the random source, which concurrent calls on the same router share, so the
      // lock is held until the whole choice is made.
      std::lock_guard lock(router.random_mu_);
      auto [id, strategy] = choose_by_thompson_sampling(router.settings_.min_observations,
                                                        router.settings_.exploration_weight, selectable, tracker,
                                                        *router.random_);
      chosen = std::move(id);
      decision.strategy = strategy;
    }
    return chosen;
  }

  // 12.
  RoutingDecision decide(const std::string& chosen, const Ranking& ranking, const Band& band,
                         const std::vector<const ModelSchema*>& context_excluded, bool compaction,
                         std::size_t candidate_count, const ScoreTokens& tokens) {
    const auto& ranked = ranking.ranked;
    // Starts with the chosen model, so it cannot become its own fallback, and then filters out ids
    // that were already listed.
    std::unordered_set<std::string> listed{chosen};
    auto add_fallback = [&](const std::string& id) {
      if (listed.insert(id).second) decision.fallbacks.push_back(id);
    };
    // Models as reliable as the chosen one come before better-scored ones outside the band. Ranked
    // A, B, C with A and C in the band and A chosen, the fallbacks are C, then B.
    if (band.applied) {
      for (std::size_t i = 0; i < ranked.size(); ++i)
        if (band.in_band[i]) add_fallback(ranked[i].first);
    }
    for (const auto& entry : ranked) add_fallback(entry.first);
    // Models whose context is too small come last, as they would be tried only after every fitting
    // one.
    if (!compaction)
      for (const ModelSchema* m : context_excluded) add_fallback(m->id);

    decision.model_id = chosen;
    decision.score = 0.5;
    for (const auto& entry : ranked)
      if (entry.first == chosen) {
        decision.score = entry.second;
        break;
      }
    // The registry may return null; the id then serves as the name, and the length 0 marks the
    // context as unknown.
    const ModelSchema* model = registry.resolve(chosen);
    decision.model_name = model != nullptr ? model->name : chosen;
    decision.context_length = model != nullptr ? model->context_length : 0;

    std::string compaction_note;
    // The second test looks at the model itself and skips an unknown length of 0. For 40000 needed
    // tokens and a context of 32768, the note reads "40000→32768tok".
    if (compaction || (request.needed_tokens > 0 && decision.context_length > 0 &&
                       request.needed_tokens > decision.context_length)) {
      compaction_note = " [compaction needed: " + std::to_string(request.needed_tokens) + "→" +
                        std::to_string(decision.context_length) + "tok]";
      decision.needs_compaction = true;
    }
    // Reads the strategy that select() has stored in the decision, so selection must come first.
    // The value labelled quality is the routing score, not the estimated quality listed per
    // candidate below.
    decision.reason = complexity_name + " task → " + decision.model_name + " via " +
                      std::string(routing_strategy_name(decision.strategy)) + " (quality: " +
                      format_fixed(decision.score, 2) + ", " + std::to_string(candidate_count) + " candidates" +
                      compaction_note + ")" + tier_note(model, tokens);

    decision.candidates.reserve(ranked.size());
    for (std::size_t i = 0; i < ranked.size(); ++i)
      decision.candidates.push_back({ranked[i].first, band.quality[i], ranked[i].second, ranked[i].first == chosen,
                                     band.applied ? band.in_band[i] : true});
    return decision;
  }

  // The price tier of an OpenRouter low-cost model at this prompt size, or the frontier note.
  static std::string tier_note(const ModelSchema* model, const ScoreTokens& tokens) {
    if (model != nullptr && has_tag(*model, "openrouter") && has_tag(*model, "cheap")) {
      double input_price = model->cost.input_per_mtok.value_or(0.0);
      double output_price = model->cost.output_per_mtok.value_or(0.0);
      // Each tier reached by the prompt overwrites the prices before it, so the tiers must be in
      // ascending order for the highest to win. With a base of 0.5 and a tier of 1.0 from 200000
      // tokens, a prompt of 250000 shows 1.0. A price that a tier leaves out carries over.
      for (const TokenPricingTier& tier : model->cost.pricing_tiers) {
        if (tier.min_prompt_tokens > tokens.input) continue;
        if (tier.prices.input_per_mtok) input_price = *tier.prices.input_per_mtok;
        if (tier.prices.output_per_mtok) output_price = *tier.prices.output_per_mtok;
      }
      return ", low-cost tier ($" + format_fixed(input_price, 3) + "/MTok input, $" + format_fixed(output_price, 3) +
             "/MTok output at " + std::to_string(tokens.input) + " prompt tokens)";
    }
    if (model != nullptr && has_tag(*model, "openrouter") && has_tag(*model, "frontier")) {
      return ", frontier quality tier";
    }
    return {};
  }

  RoutingDecision run() {
    read_needs();
    read_exclusions();
    std::vector<const ModelSchema*> candidates = eligible_candidates();
    decision.complexity = complexity;
    decision.task = task;
    decision.strategy = RoutingStrategy::SchemaBased;
    // Must be set before either exit, as both cold_start() and decide() begin the reason text with
    // it.
    complexity_name = std::string(task_complexity_name(complexity));
    if (candidates.empty()) return cold_start();

    // The order of these narrowing steps matters: the context fit sees only what exclusion and the
    // managed preference left. If those few are all too small, compaction is reported although a
    // model dropped earlier might have fitted.
    apply_exclusion(candidates);
    prefer_managed_routes(candidates);
    auto [context_excluded, compaction] = fit_context(candidates);
    const ScoreTokens tokens = score_tokens();
    const Ranking ranking = rank(candidates, tokens);
    const Band band = reliability_band(ranking);
    const std::string chosen = select(band.selectable);
    // The candidate count passed on is the one after narrowing, so the reason text reports the
    // models that were really compared.
    return decide(chosen, ranking, band, context_excluded, compaction, candidates.size(), tokens);
  }
};

// Each call gets its own scoring object, so parallel calls do not share the working state.
RoutingDecision AdaptiveRouter::score_route_candidates(const RouteRequest& request) const {
  return RouteScoring(*this, request).run();
}

}  // namespace kiv::inference
