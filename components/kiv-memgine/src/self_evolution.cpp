/*
 * Scores memory and harness telemetry and turns it into plans: what to evict, how to rank, which
 * tier or component to spend on, and which harness mutation to propose, judge and apply. The
 * planners are free functions that keep no state between calls and return their result by value,
 * often with a readable reason. The harness part is a chain: diagnose_harness builds mutations
 * through build_harness_mutation, evaluate_harness_mutation compares baseline and candidate
 * metrics, and apply_harness_mutation turns an accepted patch into a new config plus its rollback.
 * The definitions at the end give the result types their JSON names.
 */
#include "kiv/memgine/self_evolution.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "kiv/json/record.hpp"
#include "kiv/json/value.hpp"

namespace kiv::memgine {

using verify::CascadeTier;
using verify::EpisodeKind;
using verify::EvolutionComponent;
using verify::HarnessComponent;
using verify::HarnessConfig;
using verify::HarnessConfigPatch;
using verify::HarnessMutation;

namespace {

// A number with `digits` decimals; non-finite values read "NaN", "inf" and "-inf".
std::string fixed(double value, int digits) {
  // Non-finite values are handled before fmt sees them, because fmt would write NaN in lower case.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return fmt::format("{:.{}f}", value, digits);
}

// Byte order with a proper prefix first: std::string_view's comparison.
bool id_less(std::string_view a, std::string_view b) { return a < b; }

double clamp01(double x) {
  if (x < 0.0) return 0.0;
  if (x > 1.0) return 1.0;
  return x;  // NaN stays NaN
}

double at_least_zero(double x) { return x > 0.0 ? x : 0.0; }  // NaN -> 0

}  // namespace

// ---- Context episode eviction ---------------------------------------------------------------

EvictionPlan plan_episode_eviction(const std::vector<verify::ContextEpisode>& episodes, std::uint64_t budget) {
  // Evicts greedily in a fixed order until the rest fits the budget. With budget 100, a pinned
  // episode of 40 tokens, a persisted observation of 50 and a user turn of 30, the total is 120;
  // dropping the observation leaves 70 and the user turn stays.
  EvictionPlan plan;
  // Points into the caller's vector, so nothing is copied for sorting. The pointers need to live
  // only until the ids have been copied into the plan.
  struct Candidate {
    int cls;
    const verify::ContextEpisode* episode;
  };
  std::vector<Candidate> candidates;
  // Exact sums (a list of u64 counts cannot overflow 128 bits); the answer saturates.
  unsigned __int128 retained = 0;
  unsigned __int128 pinned = 0;
  for (const auto& e : episodes) {
    // Every episode is counted here first, pinned ones included; the eviction loop then subtracts
    // from this total. Each candidate is subtracted at most once, so the unsigned sum cannot wrap
    // below zero.
    retained += e.tokens;
    // Constraints and pinned episodes never become candidates, so they stay even when they alone
    // exceed the budget. In that case every candidate is evicted and within_budget is false.
    if (e.kind == EpisodeKind::constraint || e.pinned) {
      pinned += e.tokens;
      continue;
    }
    // A lower class is evicted earlier: persisted results and observations go first, then
    // unpersisted ones, then agent reasoning, and user turns last.
    int cls = 3;
    switch (e.kind) {
      case EpisodeKind::user_turn: cls = 3; break;
      case EpisodeKind::agent_reasoning: cls = 2; break;
      case EpisodeKind::action_result:
      case EpisodeKind::observation: cls = e.persisted ? 0 : 1; break;
      case EpisodeKind::constraint: break;
    }
    candidates.push_back({cls, &e});
  }
  // Within a class the lowest recency goes first, and equal recency falls back to the id, so the
  // plan does not depend on input order unless class, recency and id all match.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.cls != b.cls) return a.cls < b.cls;
    if (a.episode->recency != b.episode->recency) return a.episode->recency < b.episode->recency;
    return id_less(a.episode->id, b.episode->id);
  });
  for (const auto& c : candidates) {
    // Tested before each eviction, so a list that already fits loses nothing. Episodes are dropped
    // whole, which means the result can land well below the budget.
    if (retained <= budget) break;
    plan.evicted.push_back(c.episode->id);
    retained -= c.episode->tokens;
  }
  constexpr unsigned __int128 kMax = std::numeric_limits<std::uint64_t>::max();
  plan.retained_tokens = static_cast<std::uint64_t>(std::min(retained, kMax));
  plan.pinned_tokens = static_cast<std::uint64_t>(std::min(pinned, kMax));
  // Compares the exact 128-bit sum, not the saturated field. A total above the 64-bit maximum is
  // thus still reported as over a budget equal to that maximum.
  plan.within_budget = retained <= budget;
  return plan;
}

// ---- Utility ranking -------------------------------------------------------------------------

std::vector<RankedCandidate> rank_by_utility(const std::vector<RankingInput>& candidates, double exploration,
                                             double utility_weight) {
  // Blends relevance with an optimistic utility estimate and sorts by the blend, highest first.
  // Each input needs alpha + beta above zero, since both the mean and the spread divide by it.
  std::vector<RankedCandidate> out;
  out.reserve(candidates.size());
  double w = utility_weight;
  // Keeping the weight within 0 to 1 makes the score a true blend: 0 ranks by relevance alone and
  // 1 by utility alone.
  if (w < 0.0) w = 0.0;
  if (w > 1.0) w = 1.0;
  for (const auto& c : candidates) {
    double n = c.alpha + c.beta;
    double mean = c.alpha / n;
    // Mean and standard deviation of a Beta(alpha, beta) distribution. For alpha 3 and beta 1, n
    // is 4, the mean is 0.75 and the spread is sqrt(3 / 80), about 0.194. More observations at the
    // same ratio shrink the spread, so the exploration bonus favours candidates with little
    // history.
    double spread = std::sqrt(c.alpha * c.beta / (n * n * (n + 1.0)));
    // The bonus can push the sum past 1, so it is clamped before blending. With exploration 1 the
    // example above gives about 0.944; with exploration 2 it would be 1.137 and is cut to 1.
    double utility = clamp01(mean + exploration * spread);
    double score = utility * w + c.relevance * (1.0 - w);
    out.push_back({c.id, score, c.relevance, utility});
  }
  std::stable_sort(out.begin(), out.end(), [](const RankedCandidate& a, const RankedCandidate& b) {
    if (a.score > b.score) return true;
    if (a.score < b.score) return false;
    return id_less(a.id, b.id);  // equal or not comparable
  });
  return out;
}

// ---- Knowledge cascade -----------------------------------------------------------------------

CascadeOutcome decide_cascade(const verify::CascadePolicy& policy, double current_confidence) {
  // Walks the tiers in policy order and stops at the first one expected to reach the target.
  // Current confidence, target and tier expectations are all clamped to 0..1, so a target above 1
  // acts as 1.
  double current = clamp01(current_confidence);
  double target = clamp01(policy.confidence_target);
  if (current >= target) return AlreadyConfident{current};
  double spent = 0.0;
  // Starts from doing nothing: no tier, the current confidence and zero cost. This is what comes
  // back if no affordable tier improves on the current confidence.
  CascadeExhausted best{std::nullopt, current, 0.0};
  for (const auto& tier : policy.tiers) {
    // Costs add up, because reaching a tier means paying for those before it. With costs 1 and 2
    // and a budget of 2.5, the first tier is considered, but the second brings the sum to 3 and
    // ends the walk. Later tiers are then not looked at, even cheap ones, so the order of the
    // tiers matters.
    spent += tier.cost;
    if (spent > policy.budget) break;
    double expected = clamp01(tier.expected_confidence);
    if (expected >= target) return CascadeAccept{tier.tier, expected, spent};
    // The strict comparison keeps the earlier, cheaper tier on a tie. The recorded cost is the sum
    // up to that tier and leaves out later tiers that were walked without gain.
    if (expected > best.confidence) best = {tier.tier, expected, spent};
  }
  return best;
}

// ---- Evolution cycle planning ----------------------------------------------------------------

EvolutionPlan plan_evolution_cycle(const std::vector<verify::ComponentState>& components,
                                   const verify::EvolutionPolicy& policy) {
  // Works in two passes. The first settles components that lack pressure or evidence and collects
  // the others; the second spends the budget on those in order of pressure per cost.
  EvolutionPlan plan;
  // A cost of zero, below zero or NaN counts as 1, which keeps the division defined and makes such
  // a component use up budget too. The same value must serve for both the score and the spending.
  auto effective_cost = [](double cost) { return cost > 0.0 ? cost : 1.0; };
  struct Candidate {
    std::size_t index;
    double score;
  };
  std::vector<Candidate> candidates;
  plan.decisions.reserve(components.size());
  for (std::size_t i = 0; i < components.size(); ++i) {
    const auto& part = components[i];
    const auto& s = part.signals;
    EvolutionDecision d;
    d.component = part.component;
    // The pressure test comes before the evidence test, so a component with neither is skipped,
    // not deferred. Pressure exactly at the threshold, and evidence exactly at the minimum, both
    // pass.
    if (s.pressure < policy.pressure_threshold) {
      d.action = EvolutionAction::skip;
      d.reason = fmt::format("pressure {} below threshold {} \u2014 no cause to evolve", fixed(s.pressure, 2),
                             fixed(policy.pressure_threshold, 2));
    } else if (s.evidence < s.min_evidence) {
      d.action = EvolutionAction::defer;
      d.defer_reason = DeferReason::insufficient_evidence;
      d.reason = fmt::format("under pressure ({}) but only {} of {} evidence \u2014 deferring to avoid overfitting",
                             fixed(s.pressure, 2), s.evidence, s.min_evidence);
    } else {
      // Keeps the index, since sorting reorders the candidates while the decisions stay in input
      // order. Pressure 0.8 at cost 2 scores 0.4 and loses to pressure 0.6 at cost 1, which scores
      // 0.6.
      candidates.push_back({i, s.pressure / effective_cost(s.cost)});
    }
    // Pushed for candidates as well, with action and reason still to be filled in by the second
    // pass. Exactly one entry per component keeps the indices of both vectors aligned.
    plan.decisions.push_back(std::move(d));
  }
  // The sort is stable, so components with equal scores are funded in input order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  for (const auto& c : candidates) {
    const auto& s = components[c.index].signals;
    double cost = effective_cost(s.cost);
    EvolutionDecision& d = plan.decisions[c.index];
    d.priority = c.score;
    // A candidate that does not fit is deferred without ending the loop, so a cheaper one of lower
    // priority may still be funded. With budget 2 and costs 1, 2 and 1 in priority order, the
    // first and third evolve and the second is deferred.
    if (plan.spent + cost <= policy.budget) {
      d.action = EvolutionAction::evolve_now;
      d.reason = fmt::format("pressure {}, evidence sufficient, priority {} \u2014 evolve now", fixed(s.pressure, 2),
                             fixed(c.score, 3));
      // This list is in priority order, unlike plan.decisions, which follows the input.
      plan.evolve_now.push_back(d.component);
      plan.spent += cost;
    } else {
      d.action = EvolutionAction::defer;
      d.defer_reason = DeferReason::budget_exhausted;
      d.reason = fmt::format("priority {} but cost {} exceeds remaining budget {} \u2014 deferring", fixed(c.score, 3),
                             fixed(cost, 2), fixed(policy.budget - plan.spent, 2));
    }
  }
  return plan;
}

// ---- Memory maintenance and diagnosis --------------------------------------------------------

MaintenanceDecision decide_maintenance(const verify::MaintenanceInput& input) {
  // Weighs patching the dirty regions against reorganizing all of them. The cost and advantage
  // figures are filled in for each outcome, no_op included.
  MaintenanceDecision d;
  d.localized_cost = static_cast<double>(input.dirty_regions) * at_least_zero(input.localized_cost_per_region);
  d.global_cost = static_cast<double>(input.total_regions) * at_least_zero(input.global_cost_per_region);
  double gain = clamp01(input.global_structural_gain);
  d.global_extra_value = at_least_zero(input.gain_value) * gain;
  // Global work only has to justify its cost beyond the localized cost. With costs 2 localized and
  // 5 global and an extra value of 4, the net is 4 - (5 - 2) = 1, so global wins although its
  // value is below its full cost.
  d.global_net_advantage = d.global_extra_value - (d.global_cost - d.localized_cost);
  // Checked first, so a store with no dirty regions is left alone however large the global
  // advantage is. A net of exactly zero goes to localized.
  if (input.dirty_regions == 0) {
    d.strategy = MaintenanceStrategy::no_op;
    d.rationale = "No dirty regions \u2014 maintenance is unnecessary.";
  } else if (d.global_net_advantage > 0.0) {
    d.strategy = MaintenanceStrategy::global;
    d.rationale = fmt::format(
        "Global reorganization: its store-wide structural gain (value {}) clears the extra cost of touching all {} "
        "regions (net +{}).",
        fixed(d.global_extra_value, 3), input.total_regions, fixed(d.global_net_advantage, 3));
  } else {
    d.strategy = MaintenanceStrategy::localized;
    d.rationale = fmt::format(
        "Localized maintenance: patching {} dirty region(s) is more cost-efficient than a global reorg (global net {} "
        "\u2264 0).",
        input.dirty_regions, fixed(d.global_net_advantage, 3));
  }
  return d;
}

MemoryDiagnosis diagnose_memory_system(const verify::MemoryStats& st) {
  // Scores four dimensions from counters and names the weakest as the bottleneck. A dimension
  // counts as measured only when its denominator is above zero, which also guards the division.
  auto f = [](std::uint64_t v) { return static_cast<double>(v); };
  auto cap1 = [](double x) { return std::min(x, 1.0); };
  MemoryDiagnosis d;
  bool measured[4] = {false, false, false, false};
  if (st.total_facts > 0) {
    // The structured share weighs 0.6 and linkage 0.4, with linkage full at three edges per fact.
    // For 10 facts, 5 structured, and 15 edges: 0.6 * 0.5 + 0.4 * (1.5 / 3) = 0.5.
    d.representation_fidelity = 0.6 * cap1(f(st.structured_facts) / f(st.total_facts)) +
                                0.4 * cap1(f(st.total_edges) / f(st.total_facts) / 3.0);
    measured[0] = true;
  }
  if (st.total_retrievals > 0) {
    d.retrieval_precision = cap1(f(st.helpful_retrievals) / f(st.total_retrievals));
    measured[1] = true;
  }
  double s = f(st.conflicts_resolved) + f(st.outstanding_outdated);
  if (s > 0.0) {
    // The share of known conflicts already resolved: 3 resolved with 1 still outdated gives 0.75.
    d.update_correctness = cap1(f(st.conflicts_resolved) / s);
    measured[2] = true;
  }
  if (st.facts_created > 0) {
    // The cap keeps the score at 0 or above when more facts were superseded than created in the
    // counted span.
    d.long_horizon_stability = 1.0 - cap1(f(st.facts_superseded) / f(st.facts_created));
    measured[3] = true;
  }
  const double scores[4] = {d.representation_fidelity, d.retrieval_precision, d.update_correctness,
                            d.long_horizon_stability};
  // Averages all four fields, measured or not, whereas the bottleneck search below looks at
  // measured ones only.
  d.overall = (scores[0] + scores[1] + scores[2] + scores[3]) * 0.25;
  int best = -1;
  for (int i = 0; i < 4; ++i) {
    // The strict comparison gives ties to the earlier dimension in the array.
    if (measured[i] && (best < 0 || scores[i] < scores[best])) best = i;
  }
  d.evaluated = best >= 0;
  // The cast relies on the first four MemoryDimension values being 0 to 3 in the same order as
  // scores and measured. Reordering one of them without the others would report the wrong
  // bottleneck.
  d.bottleneck = best < 0 ? MemoryDimension::none : static_cast<MemoryDimension>(best);
  switch (d.bottleneck) {
    case MemoryDimension::representation:
      d.recommendation =
          "Invest in representation: enrich fact metadata and graph linkage (more structured facts, more edges) so "
          "the store captures structure.";
      break;
    case MemoryDimension::retrieval:
      d.recommendation =
          "Invest in retrieval/routing: tune relevance + utility scoring so retrieved memories are the useful ones "
          "(raise the helpful ratio).";
      break;
    case MemoryDimension::update_correctness:
      d.recommendation =
          "Invest in maintenance: reconcile outdated/conflicting facts (supersede or resolve) so dynamic updates "
          "land correctly.";
      break;
    case MemoryDimension::long_horizon_stability:
      d.recommendation =
          "Invest in stability: churn is high \u2014 prefer localized maintenance over global reorganization to "
          "reduce supersede thrash.";
      break;
    case MemoryDimension::none:
      d.recommendation = "No evidence yet \u2014 exercise the store before diagnosing.";
      break;
  }
  return d;
}

// ---- Harness mutations -----------------------------------------------------------------------

std::string_view harness_component_slug(HarnessComponent component) noexcept {
  // These slugs go into mutation ids and into the hashed key, so changing one changes the ids of
  // that component's mutations.
  switch (component) {
    case HarnessComponent::tool_schema: return "toolschema";
    case HarnessComponent::retrieval_policy: return "retrieval";
    case HarnessComponent::planning_config: return "planning";
    case HarnessComponent::retry_config: return "retry";
    case HarnessComponent::context_budget: return "context";
    case HarnessComponent::workflow_topology: return "topology";
    case HarnessComponent::permission_rule: return "permission";
    case HarnessComponent::validator: return "validator";
    case HarnessComponent::prompt: return "prompt";
  }
  return "toolschema";
}

namespace {

bool patch_sets_anything(const HarnessConfigPatch& p) {
  // Tests whether a field is present, not its value: max_retries set to 0 counts, and so does a
  // blank prompt overlay.
  return p.max_retries || p.retry_backoff_ms || p.planning_max_replans || p.prompt_overlay;
}

std::string patch_body(const HarnessConfigPatch& p) {
  // Writes the set fields in a fixed order, so equal patches give equal text and hence equal
  // fingerprints. Retries 2 and backoff 100 give {"max_retries":2,"retry_backoff_ms":100}.
  // Reordering the blocks would change existing ids.
  std::string out = "{";
  auto sep = [&] {
    if (out.size() > 1) out += ',';
  };
  if (p.max_retries) {
    sep();
    out += fmt::format("\"max_retries\":{}", *p.max_retries);
  }
  if (p.retry_backoff_ms) {
    sep();
    out += fmt::format("\"retry_backoff_ms\":{}", *p.retry_backoff_ms);
  }
  if (p.planning_max_replans) {
    sep();
    out += fmt::format("\"planning_max_replans\":{}", *p.planning_max_replans);
  }
  if (p.prompt_overlay) {
    sep();
    out += "\"prompt_overlay\":";
    kiv::json::append_quoted(out, *p.prompt_overlay);
  }
  out += '}';
  return out;
}

bool is_blank(std::string_view text) {
  // Text with no characters also counts as blank, which apply_config_patch relies on to clear an
  // overlay.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

}  // namespace

std::string mutation_fingerprint(HarnessComponent component, const std::optional<HarnessConfigPatch>& patch,
                                 std::string_view target_failure) {
  std::string key(harness_component_slug(component));
  key += '|';
  // A patch that sets something identifies the mutation by itself, and the failure text is then
  // ignored: the same patch for two different failures gets the same fingerprint. The failure text
  // is used only when there is no such patch.
  if (patch && patch_sets_anything(*patch)) {
    key += patch_body(*patch);
  } else {
    key += target_failure;
  }
  std::uint64_t h = 1469598103934665603ULL;
  // Each byte is mixed in by xor and multiply, with unsigned arithmetic wrapping modulo 2^64.
  // Reading as unsigned char avoids sign extension, so non-ASCII text hashes alike whether plain
  // char is signed or not.
  for (unsigned char byte : key) {
    h ^= byte;
    h *= 1099511628211ULL;
  }
  // Only the low 32 bits are kept, as eight hex digits, so two different keys can share a
  // fingerprint.
  return fmt::format("{:08x}", static_cast<std::uint32_t>(h));
}

HarnessMutation build_harness_mutation(HarnessComponent component, std::string target_failure,
                                       std::string predicted_improvement, std::vector<std::string> invariants,
                                       std::string falsifying_eval, std::string rollback, std::string rationale,
                                       std::optional<HarnessConfigPatch> patch) {
  HarnessMutation m;
  // The id must be built before the moves below, since it reads target_failure and patch.
  // Rationale, invariants and the other texts do not affect it.
  m.id = fmt::format("mut-{}-{}", harness_component_slug(component),
                     mutation_fingerprint(component, patch, target_failure));
  m.contract = {component,      std::move(target_failure), std::move(predicted_improvement), std::move(invariants),
                std::move(falsifying_eval), std::move(rollback)};
  m.rationale = std::move(rationale);
  m.patch = std::move(patch);
  return m;
}

std::vector<HarnessMutation> diagnose_harness(const verify::EvolutionConfig& config,
                                              const eventlog::HarnessMetrics& metrics) {
  // Runs five independent rules, so one call can return several mutations, in the order of the
  // rules. Measured numbers go only into the rationale, so a rule yields the same id whenever it
  // fires. Only the retry and planning rules attach a patch; apply_harness_mutation turns the
  // others down because they have nothing to apply.
  std::vector<HarnessMutation> out;
  const auto& te = metrics.trajectory_efficiency;
  const double successes = static_cast<double>(te.actions_succeeded);
  // Without a success there is no ratio to compute, so the rule stays silent instead of dividing
  // by zero. 10 retries over 4 successes give 2.5.
  if (te.actions_succeeded > 0) {
    double ratio = static_cast<double>(metrics.recovery.retries) / successes;
    if (ratio > config.high_retry_ratio) {
      HarnessConfigPatch patch;
      patch.max_retries = 2;
      patch.retry_backoff_ms = 100;
      out.push_back(build_harness_mutation(
          HarnessComponent::retry_config, "actions repeatedly fail-then-recover, inflating attempt cost",
          "tune retry backoff/limit to cut wasted attempts without lowering recovery",
          {"overall success rate must not drop"},
          "replay held-out trajectories; promote only if attempts fall and success holds",
          "restore the previous retry config",
          fmt::format("retries/success = {} exceeds {}", fixed(ratio, 2), fixed(config.high_retry_ratio, 2)), patch));
    }
  }
  // All three conditions are needed. An absent success rate means no finding, and a low rate alone
  // is not enough unless replanning was also exhausted at least once.
  if (te.success_rate && *te.success_rate < config.low_success_rate && metrics.recovery.replan_exhausted > 0) {
    HarnessConfigPatch patch;
    patch.planning_max_replans = 4;
    out.push_back(build_harness_mutation(
        HarnessComponent::planning_config, "plans fail and replanning exhausts without recovering",
        "adjust decomposition/replan budget to reach a working trajectory",
        {"token cost must not increase beyond tolerance"},
        "replay held-out tasks; promote only if success rises without cost regression",
        "restore the previous planning config",
        fmt::format("success_rate {} below {} with {} replan exhaustions", fixed(*te.success_rate, 2),
                    fixed(config.low_success_rate, 2), metrics.recovery.replan_exhausted),
        patch));
  }
  if (te.actions_succeeded > 0) {
    double ratio = static_cast<double>(te.total_tokens) / successes;
    if (ratio > config.high_tokens_per_success) {
      out.push_back(build_harness_mutation(
          HarnessComponent::retrieval_policy,
          "token spend per successful action is high \u2014 retrieval or context is bloated",
          "tighten retrieval/context budget to cut tokens without lowering success",
          {"success rate must not drop", "verification strength must hold"},
          "replay held-out trajectories; promote only if tokens fall and success holds",
          "restore the previous retrieval policy / context budget",
          fmt::format("tokens/success = {} exceeds {}", fixed(ratio, 0), fixed(config.high_tokens_per_success, 0)),
          std::nullopt));
    }
  }
  // Fires only when the verifier rejected nothing at all; a single rejection silences it however
  // many attempts failed.
  if (te.failed_attempts >= config.min_failures_for_validator && metrics.verification_strength.actions_rejected == 0) {
    out.push_back(build_harness_mutation(
        HarnessComponent::validator, "actions failed at runtime but verification rejected nothing \u2014 weak oracle",
        "add/strengthen a pre-execution check to catch this failure class earlier",
        {"must not raise false-rejection rate on previously-passing tasks"},
        "replay held-out trajectories incl. known-good ones; promote only if it catches the failure without new false "
        "rejections",
        "remove the added check", fmt::format("{} failed attempts with 0 verifier rejections", te.failed_attempts),
        std::nullopt));
  }
  if (metrics.safety.denials > 0) {
    out.push_back(build_harness_mutation(
        HarnessComponent::permission_rule, "actions are repeatedly denied by the permission gate",
        "re-scope the permission rule so legitimate actions are not blocked",
        {"must not widen access for genuinely high-risk actions"}, "human review of the affected actions plus held-out replay",
        "restore the previous permission rule", fmt::format("{} permission denials observed", metrics.safety.denials),
        std::nullopt));
  }
  return out;
}

verify::PromotionDecision evaluate_harness_mutation(const verify::EvolutionConfig& config,
                                                    const HarnessMutation& mutation,
                                                    const eventlog::HarnessMetrics& baseline,
                                                    const eventlog::HarnessMetrics& candidate) {
  // The checks run in order: overall regression, then the component's own target metric, then the
  // safety rule. A missing success rate counts as 0 on either side, so a candidate without one is
  // rejected if the baseline rate is above the tolerance.
  const double b = baseline.trajectory_efficiency.success_rate.value_or(0.0);
  const double c = candidate.trajectory_efficiency.success_rate.value_or(0.0);
  const double margin = config.min_target_improvement;
  // With baseline 0.90, candidate 0.87 and tolerance 0.02, 0.89 is still below 0.90 and the
  // mutation is rejected. This applies to every component, whatever its target metric did.
  if (c + config.regression_tolerance < b) {
    return verify::Reject{fmt::format("success rate regressed {} -> {} (beyond tolerance {})", fixed(b, 3), fixed(c, 3),
                                      fixed(config.regression_tolerance, 3))};
  }
  // Relative drop: from 1000 to 800 is 0.2. A candidate with no successful action never qualifies,
  // as spending less by achieving nothing is no gain. Converting before subtracting lets a rise
  // come out negative where unsigned counts would wrap.
  auto fell_by_margin = [&](std::uint64_t before, std::uint64_t after) {
    if (candidate.trajectory_efficiency.actions_succeeded == 0 || before == 0) return false;
    double t = static_cast<double>(before);
    return (t - static_cast<double>(after)) / t >= margin;
  };
  const HarnessComponent component = mutation.contract.component;
  bool improved = false;
  switch (component) {
    case HarnessComponent::retrieval_policy:
    case HarnessComponent::context_budget:
      improved = fell_by_margin(baseline.trajectory_efficiency.total_tokens, candidate.trajectory_efficiency.total_tokens);
      break;
    case HarnessComponent::retry_config:
      improved = fell_by_margin(baseline.recovery.retries, candidate.recovery.retries);
      break;
    case HarnessComponent::permission_rule:
      // Here and for the validator any strict change in the right direction is enough; the margin
      // is not used.
      improved = candidate.safety.denials < baseline.safety.denials;
      break;
    case HarnessComponent::validator:
      improved = candidate.verification_strength.actions_rejected > baseline.verification_strength.actions_rejected;
      break;
    case HarnessComponent::tool_schema:
    case HarnessComponent::planning_config:
    case HarnessComponent::workflow_topology:
    case HarnessComponent::prompt:
      // These components are judged on the absolute change in success rate, unlike the relative
      // drop used for tokens and retries. With margin 0.05, a move from 0.50 to 0.56 passes.
      improved = c - b >= margin;
      break;
  }
  if (!improved) return verify::Reject{"target metric did not improve by the required margin on held-out telemetry"};
  // Comes last, so approval is asked only for mutations that already passed the metric checks.
  if (verify::is_safety_affecting(component)) {
    return verify::NeedsApproval{fmt::format(
        "mutation passed the regression gate but targets a safety-affecting component ({}); human approval required",
        verify::harness_component_display(component))};
  }
  return verify::Promote{"target improved and no guarded metric regressed on held-out telemetry"};
}

AppliedMutation apply_config_patch(const HarnessConfig& config, const HarnessConfigPatch& patch) {
  // Starts from a copy of the config and changes only the fields the patch sets. The rollback
  // records the previous value of those same fields, so undoing leaves later changes to other
  // fields alone.
  AppliedMutation out{config, {}};
  if (patch.max_retries) {
    out.rollback.max_retries = config.max_retries;
    out.config.max_retries = *patch.max_retries;
  }
  if (patch.retry_backoff_ms) {
    out.rollback.retry_backoff_ms = config.retry_backoff_ms;
    out.config.retry_backoff_ms = *patch.retry_backoff_ms;
  }
  if (patch.planning_max_replans) {
    out.rollback.planning_max_replans = config.planning_max_replans;
    out.config.planning_max_replans = *patch.planning_max_replans;
  }
  if (patch.prompt_overlay) {
    // A missing overlay is recorded as an empty string, because an absent value would mean leaving
    // the field untouched. Used as a patch, that empty string is blank and clears the overlay
    // again.
    out.rollback.prompt_overlay = config.prompt_overlay.value_or(std::string());
    if (is_blank(*patch.prompt_overlay)) {
      out.config.prompt_overlay.reset();
    } else {
      out.config.prompt_overlay = *patch.prompt_overlay;
    }
  }
  return out;
}

ApplyResult apply_harness_mutation(const HarnessConfig& config, const HarnessMutation& mutation,
                                   const std::optional<verify::PromotionDecision>& decision) {
  // Failures come back as a message in place of an AppliedMutation, and the input config is not
  // modified.
  if (!mutation.patch || !patch_sets_anything(*mutation.patch)) {
    return std::string("mutation has no concrete config patch to apply");
  }
  // The gate checks run only when a decision is passed in; without one, a patch that sets
  // something is applied directly.
  if (decision) {
    if (!std::holds_alternative<verify::Promote>(*decision)) {
      return std::string("mutation was not promoted by the regression gate; refusing to apply");
    }
    // evaluate_harness_mutation answers NeedsApproval for these components, so this catches a
    // Promote that was produced some other way.
    if (verify::is_safety_affecting(mutation.contract.component)) {
      return std::string("safety-affecting mutation cannot be auto-applied; requires human approval");
    }
  }
  return apply_config_patch(config, *mutation.patch);
}

// ---- JSON writers ----------------------------------------------------------------------------

using namespace kiv::json::dsl;

// The JSON names are spelled out apart from the members, so renaming a member leaves its key as it
// was.
KIV_JSON_DEFINE(EvictionPlan, "EvictionPlan",
                field("evicted", &EvictionPlan::evicted),
                field("retained_tokens", &EvictionPlan::retained_tokens),
                field("pinned_tokens", &EvictionPlan::pinned_tokens),
                field("within_budget", &EvictionPlan::within_budget));

KIV_JSON_DEFINE(RankedCandidate, "RankedCandidate",
                field("id", &RankedCandidate::id),
                field("score", &RankedCandidate::score),
                field("relevance", &RankedCandidate::relevance),
                field("utility", &RankedCandidate::utility));

KIV_JSON_DEFINE(AlreadyConfident, "AlreadyConfident", field("confidence", &AlreadyConfident::confidence));
KIV_JSON_DEFINE(CascadeAccept, "Accept",
                field("tier", &CascadeAccept::tier),
                field("confidence", &CascadeAccept::confidence),
                field("cost_spent", &CascadeAccept::cost_spent));
KIV_JSON_DEFINE(CascadeExhausted, "Exhausted",
                field("best_tier", &CascadeExhausted::best_tier),
                field("confidence", &CascadeExhausted::confidence),
                field("cost_spent", &CascadeExhausted::cost_spent));
// The second string of each variant repeats the name given in that type's own definition above;
// the two must be kept in step.
KIV_JSON_DEFINE_TAGGED(CascadeOutcome, "CascadeOutcome", "decision",
                       variant<AlreadyConfident>("already_confident", "AlreadyConfident"),
                       variant<CascadeAccept>("accept", "Accept"),
                       variant<CascadeExhausted>("exhausted", "Exhausted"));

KIV_JSON_DEFINE_ENUM(EvolutionAction, "EvolutionAction", {EvolutionAction::evolve_now, "evolve_now"},
                     {EvolutionAction::defer, "defer"}, {EvolutionAction::skip, "skip"});
KIV_JSON_DEFINE_ENUM(DeferReason, "DeferReason", {DeferReason::insufficient_evidence, "insufficient_evidence"},
                     {DeferReason::budget_exhausted, "budget_exhausted"});
KIV_JSON_DEFINE(EvolutionDecision, "EvolutionDecision",
                field("component", &EvolutionDecision::component),
                field("action", &EvolutionDecision::action),
                field("priority", &EvolutionDecision::priority),
                field("defer_reason", &EvolutionDecision::defer_reason).skip_if_none(),
                field("reason", &EvolutionDecision::reason));
KIV_JSON_DEFINE(EvolutionPlan, "EvolutionPlan",
                field("decisions", &EvolutionPlan::decisions),
                field("spent", &EvolutionPlan::spent),
                field("evolve_now", &EvolutionPlan::evolve_now));

KIV_JSON_DEFINE_ENUM(MaintenanceStrategy, "MaintenanceStrategy", {MaintenanceStrategy::no_op, "no_op"},
                     {MaintenanceStrategy::localized, "localized"}, {MaintenanceStrategy::global, "global"});
KIV_JSON_DEFINE(MaintenanceDecision, "MaintenanceDecision",
                field("strategy", &MaintenanceDecision::strategy),
                field("localized_cost", &MaintenanceDecision::localized_cost),
                field("global_cost", &MaintenanceDecision::global_cost),
                field("global_extra_value", &MaintenanceDecision::global_extra_value),
                field("global_net_advantage", &MaintenanceDecision::global_net_advantage),
                field("rationale", &MaintenanceDecision::rationale));

KIV_JSON_DEFINE_ENUM(MemoryDimension, "MemoryDimension", {MemoryDimension::representation, "representation"},
                     {MemoryDimension::retrieval, "retrieval"},
                     {MemoryDimension::update_correctness, "update_correctness"},
                     {MemoryDimension::long_horizon_stability, "long_horizon_stability"},
                     {MemoryDimension::none, "none"});
KIV_JSON_DEFINE(MemoryDiagnosis, "MemoryDiagnosis",
                field("representation_fidelity", &MemoryDiagnosis::representation_fidelity),
                field("retrieval_precision", &MemoryDiagnosis::retrieval_precision),
                field("update_correctness", &MemoryDiagnosis::update_correctness),
                field("long_horizon_stability", &MemoryDiagnosis::long_horizon_stability),
                field("overall", &MemoryDiagnosis::overall),
                field("bottleneck", &MemoryDiagnosis::bottleneck),
                field("recommendation", &MemoryDiagnosis::recommendation),
                field("evaluated", &MemoryDiagnosis::evaluated));

KIV_JSON_DEFINE(AppliedMutation, "AppliedMutation",
                field("config", &AppliedMutation::config),
                field("rollback", &AppliedMutation::rollback));

}  // namespace kiv::memgine
