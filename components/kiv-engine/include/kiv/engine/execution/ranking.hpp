// Proposal scoring and ranking: candidate proposals scored without running them and ordered
// best first.
//
// A score combines static verification (errors, warnings, unordered write conflicts), a cost
// estimate from the proposal's shape (actions, tool calls, parallel levels, the size of its JSON
// text as tokens) and, optionally, the historical success rates of the tools it calls. Ranking
// never runs an action and never changes a candidate. It has no error result: a candidate with
// a verification error is ranked with score 0.
//
// Pure functions: they run on the caller's thread, take no locks and keep nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kiv/ir/plan.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"

namespace kiv::engine {

struct ScoringConfig {
  // Share of cost_efficiency in the score; validity gets the rest. Clamped into 0..1 when used.
  double cost_weight = 0.2;
  // Action count at which the action term reaches 0; 0 disables the term (it counts as 1).
  std::uint64_t action_budget = 20;
  // Tool-call count at which the tool-call term reaches 0; 0 disables the term.
  std::uint64_t tool_call_budget = 10;
  // Validity lost per conflict that verification reports; not clamped.
  double conflict_penalty = 0.15;
  // Share of historical confidence in the score; clamped into 0..1 when used.
  double history_weight = 0.3;
  // Token estimate at which the token term reaches 0; 0 disables the term.
  std::uint64_t token_budget = 4000;
  // Share of the token term inside cost_efficiency; clamped into 0..1 when used.
  double token_weight = 0.25;
};

struct ScoredProposal {
  std::uint64_t index = 0;
  double score = 0.0;
  double validity = 0.0;
  double cost_efficiency = 0.0;
  std::uint64_t error_count = 0;
  std::uint64_t warning_count = 0;
  std::uint64_t action_count = 0;
  std::uint64_t tool_call_count = 0;
  std::uint64_t parallelism_levels = 0;
  bool valid = true;
  std::uint64_t state_keys_written = 0;
  bool has_write_conflicts = false;
  double historical_confidence = 1.0;
  std::uint64_t token_estimate = 0;
  double quality_per_token = 0.0;
  double outcome_value = 0.0;

  bool operator==(const ScoredProposal&) const = default;
};

KIV_JSON_DECLARE(ScoredProposal);

// Tool name -> the fraction of its past calls that succeeded.
using ToolSuccessRates = std::map<std::string, double, std::less<>>;
using ToolNameSet = std::set<std::string, std::less<>>;

// Every candidate scored (its position as index), best first: score highest first, then fewer
// actions, then lower index; scores that cannot be compared count as equal.
std::vector<ScoredProposal> rank_candidates(const ScoringConfig& config,
                                            const std::vector<ir::ActionProposal>& candidates,
                                            const json::Object* initial_state,
                                            const ToolNameSet* tool_names,
                                            const ToolSuccessRates* tool_success_rates);

// One candidate, verified with an action limit of 100, the given initial state and tool names,
// no tool registry.
ScoredProposal score_proposal(const ScoringConfig& config, std::uint64_t index,
                              const ir::ActionProposal& proposal,
                              const json::Object* initial_state, const ToolNameSet* tool_names,
                              const ToolSuccessRates* tool_success_rates);

// The length of the proposal's compact JSON text divided by 4 (whole part); 32 per action when
// it cannot be written.
std::uint64_t estimate_proposal_tokens(const ir::ActionProposal& proposal);

// The mean success rate of the tools the proposal's tool calls name (each call counts; a tool
// without a rate counts 0.5); 1 when it names none.
double historical_tool_confidence(const ToolSuccessRates& rates,
                                  const ir::ActionProposal& proposal);

}  // namespace kiv::engine
