/*
 * Scores candidate action proposals and sorts them best first. rank_candidates calls
 * score_proposal once per candidate. That call runs the static verifier, turns the issues and
 * conflicts it reports into a validity value, measures the plan against the configured budgets,
 * and blends the two into one score scaled by past tool success. A proposal with errors is not
 * dropped: it comes back with validity 0, so the result has one entry per candidate, and index
 * leads back to the input.
 */
#include "kiv/engine/execution/ranking.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "kiv/json/record.hpp"
#include "kiv/verify/static_verify.hpp"

namespace kiv::engine {

using namespace kiv::json::dsl;

KIV_JSON_DEFINE(ScoredProposal, "ScoredProposal", field("index", &ScoredProposal::index),
                field("score", &ScoredProposal::score),
                field("validity", &ScoredProposal::validity),
                field("cost_efficiency", &ScoredProposal::cost_efficiency),
                field("error_count", &ScoredProposal::error_count),
                field("warning_count", &ScoredProposal::warning_count),
                field("action_count", &ScoredProposal::action_count),
                field("tool_call_count", &ScoredProposal::tool_call_count),
                field("parallelism_levels", &ScoredProposal::parallelism_levels),
                field("valid", &ScoredProposal::valid),
                field("state_keys_written", &ScoredProposal::state_keys_written),
                field("has_write_conflicts", &ScoredProposal::has_write_conflicts),
                field("historical_confidence", &ScoredProposal::historical_confidence),
                field("token_estimate", &ScoredProposal::token_estimate),
                field("quality_per_token", &ScoredProposal::quality_per_token),
                field("outcome_value", &ScoredProposal::outcome_value));

namespace {

constexpr std::uint64_t kRankingActionLimit = 100;

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

// 1 − min(count / budget, 1), or 1 when the budget is 0.
double budget_term(std::uint64_t count, std::uint64_t budget) {
  // Leaving early keeps 0 / 0, which would be NaN, out of the division below; a budget of 0
  // therefore costs nothing however large the count is.
  if (budget == 0) return 1.0;
  // A count of 3 against a budget of 4 gives 0.25; 6 against 4 is capped and gives 0, never a
  // negative term.
  return 1.0 - std::min(static_cast<double>(count) / static_cast<double>(budget), 1.0);
}

}  // namespace

// Takes four bytes of the proposal's JSON as one token, rounding down, so 401 bytes give 100. If
// serializing throws, a flat 32 per action stands in and scoring can go on.
std::uint64_t estimate_proposal_tokens(const ir::ActionProposal& proposal) {
  try {
    return kiv::json::write(proposal).size() / 4;
  } catch (const std::exception&) {
    return 32 * static_cast<std::uint64_t>(proposal.actions.size());
  }
}

// Averages the known success rate over the tool calls that name a tool, counting a repeated tool
// each time. A tool without a rate counts as 0.5, so one call at 0.9 and one unknown give 0.7.
// With no such call the result is 1.0, which leaves the score unscaled.
double historical_tool_confidence(const ToolSuccessRates& rates,
                                  const ir::ActionProposal& proposal) {
  double sum = 0.0;
  std::uint64_t n = 0;
  for (const ir::Action& action : proposal.actions) {
    if (action.type != ir::ActionType::tool_call || !action.tool) continue;
    auto it = rates.find(*action.tool);
    sum += it == rates.end() ? 0.5 : it->second;
    ++n;
  }
  return n == 0 ? 1.0 : sum / static_cast<double>(n);
}

ScoredProposal score_proposal(const ScoringConfig& config, std::uint64_t index,
                              const ir::ActionProposal& proposal,
                              const json::Object* initial_state, const ToolNameSet* tool_names,
                              const ToolSuccessRates* tool_success_rates) {
  verify::VerifyOptions options;
  options.initial_state = initial_state;
  options.registry = tool_names;
  options.max_actions = kRankingActionLimit;
  const verify::VerificationResult report = verify::verify_plan(proposal, options);

  ScoredProposal s;
  s.index = index;
  for (const verify::VerificationIssue& issue : report.issues) {
    if (issue.severity == "error") ++s.error_count;
    if (issue.severity == "warning") ++s.warning_count;
  }
  const std::uint64_t conflicts = report.conflicts.size();
  s.parallelism_levels = report.execution_levels.size();
  s.state_keys_written = report.simulated_state.size();
  s.valid = report.valid;
  s.has_write_conflicts = conflicts > 0;
  s.action_count = proposal.actions.size();
  for (const ir::Action& action : proposal.actions) {
    if (action.type == ir::ActionType::tool_call) ++s.tool_call_count;
  }

  // Two warnings and one conflict at a penalty of 0.2 give 1 - 0.2 - 0.2 = 0.6. The floor of 0.1
  // keeps a plan without errors above the 0 of a plan with errors, however many warnings it has.
  s.validity = s.error_count > 0
                   ? 0.0
                   : std::max(0.1, 1.0 - 0.1 * static_cast<double>(s.warning_count) -
                                       config.conflict_penalty * static_cast<double>(conflicts));

  const double action_term = budget_term(s.action_count, config.action_budget);
  const double tool_term = budget_term(s.tool_call_count, config.tool_call_budget);
  // Four actions in two levels give 1 - 2/4 = 0.5, while four in four levels, a plain sequence,
  // give 0. One action alone cannot run in parallel and earns nothing here.
  const double parallel_term =
      s.action_count >= 2 && s.parallelism_levels > 0
          ? 1.0 - std::min(static_cast<double>(s.parallelism_levels) /
                               static_cast<double>(s.action_count),
                           1.0)
          : 0.0;
  s.token_estimate = estimate_proposal_tokens(proposal);
  const double token_term = budget_term(s.token_estimate, config.token_budget);
  const double tw = clamp01(config.token_weight);
  // With a token weight of 0 and terms of 0.6, 0.5 and 0.5 this is 0.24 + 0.2 + 0.1 = 0.54; a
  // weight of 1 leaves the token term alone.
  s.cost_efficiency = clamp01(token_term * tw + (1.0 - tw) * (0.4 * action_term + 0.4 * tool_term +
                                                              0.2 * parallel_term));

  s.historical_confidence =
      tool_success_rates ? historical_tool_confidence(*tool_success_rates, proposal) : 1.0;
  // The history weight sets how far past success can pull the score down: efficiency 0.5 and
  // validity 0.9 at cost weight 0.5 give 0.7, and confidence 0.5 at history weight 0.5 scales that
  // by 0.75 to 0.525. With errors the score keeps its initial value.
  if (s.error_count == 0) {
    const double cw = clamp01(config.cost_weight);
    const double hw = clamp01(config.history_weight);
    s.score = (s.cost_efficiency * cw + s.validity * (1.0 - cw)) *
              ((1.0 - hw) + s.historical_confidence * hw);
  }
  s.quality_per_token =
      s.token_estimate == 0 ? s.score : s.score / static_cast<double>(s.token_estimate);
  s.outcome_value = 0.0;
  return s;
}

std::vector<ScoredProposal> rank_candidates(const ScoringConfig& config,
                                            const std::vector<ir::ActionProposal>& candidates,
                                            const json::Object* initial_state,
                                            const ToolNameSet* tool_names,
                                            const ToolSuccessRates* tool_success_rates) {
  std::vector<ScoredProposal> scored;
  scored.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    scored.push_back(
        score_proposal(config, i, candidates[i], initial_state, tool_names, tool_success_rates));
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const ScoredProposal& a, const ScoredProposal& b) {
                     // Scores that cannot be compared (NaN) count as equal.
                     if (a.score > b.score) return true;
                     if (a.score < b.score) return false;
                     // On equal scores the plan with fewer actions comes first, then the one given
                     // earlier.
                     if (a.action_count != b.action_count) return a.action_count < b.action_count;
                     return a.index < b.index;
                   });
  return scored;
}

}  // namespace kiv::engine
