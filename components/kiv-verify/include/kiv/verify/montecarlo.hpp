// Monte Carlo rollouts of a proposal whose tool calls may fail.
//
// Each rollout walks the proposal's dependency levels over a fresh simulated
// state. An action whose preconditions or state dependencies are unmet is
// rejected; a non-tool action lands; a tool call draws up to `retry_attempts`
// + 1 numbers from one SplitMix64 stream and lands on the first draw below its
// tool's success rate (clamped to [0, 1]), else fails and leaves the state
// unchanged. Failures cascade to dependent actions. The report gives, per
// action, how often it was rejected, failed or landed and how many of its
// transitive dependents a failure rejected on average; summaries of the tool
// calls and landed actions per rollout; the distribution of final values per
// state key; and how often the goal was met, with the goal leaves no rollout
// can decide.
//
// The same arguments and seed give the same report. Per-rollout counts are
// kept as histograms (no list per rollout), all counters are 64-bit, and a
// call whose work -- trials x max(1, actions) x attempts -- exceeds
// kMaxMonteCarloWork is refused with MonteCarloLimitError before any rollout.
//
// JSON: MonteCarloConfig reads with every member defaulted (trials 1000, seed
// 0x0CA10CA10CA10CA1, default_success_rate 0.5, retry_attempts 0), also from
// a prefix array. MonteCarloReport writes its members in declaration order;
// `p_goal_reached` is null without a goal; non-finite numbers are null.
//
// Everything here is pure: a call owns what it builds and may run on any
// thread concurrently. A SplitMix64 object belongs to one caller.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kiv/ir/plan.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"
#include "kiv/verify/goal.hpp"
#include "kiv/verify/simulated_state.hpp"

namespace kiv::verify {

// The most work one call may do: trials x max(1, actions) x attempts, where
// attempts = retry_attempts + 1. Above it the call is refused.
inline constexpr std::uint64_t kMaxMonteCarloWork = 100'000'000;

inline constexpr std::uint64_t kDefaultMonteCarloSeed = 0x0CA10CA10CA10CA1ULL;

struct MonteCarloConfig {
  std::uint32_t trials = 1000;
  std::uint64_t seed = kDefaultMonteCarloSeed;
  double default_success_rate = 0.5;
  std::uint32_t retry_attempts = 0;

  bool operator==(const MonteCarloConfig&) const = default;
};

// Tool name to the probability that one attempt succeeds.
using ToolSuccessRates = std::map<std::string, double, std::less<>>;

struct CountSummary {
  double mean = 0.0;
  std::uint64_t min = 0;
  std::uint64_t p50 = 0;
  std::uint64_t p95 = 0;
  std::uint64_t max = 0;

  bool operator==(const CountSummary&) const = default;
};

struct ValueProbability {
  kiv::json::Value value;
  double probability = 0.0;

  bool operator==(const ValueProbability&) const = default;
};

struct KeyDistribution {
  std::string key;
  double p_present = 0.0;
  std::vector<ValueProbability> values;  // most probable first

  bool operator==(const KeyDistribution&) const = default;
};

struct ActionOutcome {
  std::string action_id;
  double p_rejected = 0.0;
  double p_failed = 0.0;
  double p_effects_landed = 0.0;
  double mean_blast_radius = 0.0;

  bool operator==(const ActionOutcome&) const = default;
};

struct MonteCarloReport {
  std::uint32_t trials = 0;
  std::uint64_t seed = 0;
  std::optional<double> p_goal_reached;  // none without a goal
  std::vector<std::string> goal_underivable_conditions;
  double p_all_effects_landed = 0.0;
  CountSummary tool_calls;
  CountSummary actions_executed;
  std::vector<KeyDistribution> state_distribution;  // ascending key order
  std::vector<ActionOutcome> action_outcomes;       // plan order

  bool operator==(const MonteCarloReport&) const = default;
};

KIV_JSON_DECLARE(MonteCarloConfig);
KIV_JSON_DECLARE(CountSummary);
KIV_JSON_DECLARE(ValueProbability);
KIV_JSON_DECLARE(KeyDistribution);
KIV_JSON_DECLARE(ActionOutcome);
KIV_JSON_DECLARE(MonteCarloReport);

// Raised when a call's work exceeds kMaxMonteCarloWork; what() explains it.
class MonteCarloLimitError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The refusal text for `action_count` actions under `config`, or none when
// the work is within kMaxMonteCarloWork.
std::optional<std::string> monte_carlo_limit_error(std::size_t action_count, const MonteCarloConfig& config);

// The rollouts. Throws MonteCarloLimitError (and nothing else on account of
// its inputs) when the work is over the limit.
MonteCarloReport simulate_monte_carlo(const ir::ActionProposal& proposal, const StateMap* initial_state,
                                      const ToolSuccessRates& tool_success_rates, const GoalCondition* goal,
                                      const MonteCarloConfig& config);

// Appends the labels of the goal leaves a rollout cannot decide, walking
// "all_of" and "any_of" in order: "tool_receipts_grounded", "plan_achieved",
// "state_consistent", "command:<id>", "model_judge:<id>".
void collect_underivable_conditions(const GoalCondition& goal, std::vector<std::string>& labels);

// The compact JSON text of a value (members in ascending byte order), the
// group under which the state distribution counts it.
std::string value_group_text(const kiv::json::Value& value);

// The SplitMix64 generator of the rollouts.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) noexcept : state_(seed) {}

  std::uint64_t next_u64() noexcept {
    state_ += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // A uniform draw in [0, 1): the top 53 bits scaled by 2^-53.
  double next_unit() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t state_;
};

}  // namespace kiv::verify
