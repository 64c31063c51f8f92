/*
 * Estimates how a proposed plan of actions is likely to end by playing it out many times with
 * random tool failures. One call first refuses oversized runs, then infers dependencies and
 * levels, and runs the rollouts, each on a fresh copy of the start state. Within a rollout an
 * action is rejected, failed or landed, and only landed actions change the state that later levels
 * see. Counts gathered across rollouts become shares and summaries at the end. One random
 * generator runs through the whole call, so the order of trials, levels, actions and attempts
 * decides which draw goes where; reordering any of them changes the report for a given seed.
 */
#include "kiv/verify/montecarlo.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "kiv/ir/dag.hpp"
#include "kiv/ir/precondition.hpp"
#include "kiv/json/record.hpp"

namespace kiv::verify {

using kiv::json::Value;

namespace {
std::uint32_t default_trials() { return 1000; }
std::uint64_t default_seed() { return kDefaultMonteCarloSeed; }
double default_rate() { return 0.5; }
}  // namespace

// Each field has a fallback, so a config that leaves some out can still be read.
KIV_JSON_DEFINE(MonteCarloConfig, "MonteCarloConfig",
                field("trials", &MonteCarloConfig::trials).default_fn(&default_trials),
                field("seed", &MonteCarloConfig::seed).default_fn(&default_seed),
                field("default_success_rate", &MonteCarloConfig::default_success_rate).default_fn(&default_rate),
                field("retry_attempts", &MonteCarloConfig::retry_attempts).or_default());

KIV_JSON_DEFINE(CountSummary, "CountSummary",
                field("mean", &CountSummary::mean),
                field("min", &CountSummary::min),
                field("p50", &CountSummary::p50),
                field("p95", &CountSummary::p95),
                field("max", &CountSummary::max));

KIV_JSON_DEFINE(ValueProbability, "ValueProbability",
                field("value", &ValueProbability::value),
                field("probability", &ValueProbability::probability));

// p_present and the probabilities in values are shares of all rollouts, not just of those in which
// the key was present.
KIV_JSON_DEFINE(KeyDistribution, "KeyDistribution",
                field("key", &KeyDistribution::key),
                field("p_present", &KeyDistribution::p_present),
                field("values", &KeyDistribution::values));

KIV_JSON_DEFINE(ActionOutcome, "ActionOutcome",
                field("action_id", &ActionOutcome::action_id),
                field("p_rejected", &ActionOutcome::p_rejected),
                field("p_failed", &ActionOutcome::p_failed),
                field("p_effects_landed", &ActionOutcome::p_effects_landed),
                field("mean_blast_radius", &ActionOutcome::mean_blast_radius));

KIV_JSON_DEFINE(MonteCarloReport, "MonteCarloReport",
                field("trials", &MonteCarloReport::trials),
                field("seed", &MonteCarloReport::seed),
                field("p_goal_reached", &MonteCarloReport::p_goal_reached),
                field("goal_underivable_conditions", &MonteCarloReport::goal_underivable_conditions),
                field("p_all_effects_landed", &MonteCarloReport::p_all_effects_landed),
                field("tool_calls", &MonteCarloReport::tool_calls),
                field("actions_executed", &MonteCarloReport::actions_executed),
                field("state_distribution", &MonteCarloReport::state_distribution),
                field("action_outcomes", &MonteCarloReport::action_outcomes));

namespace {

constexpr std::uint64_t kMaxAttempts = std::numeric_limits<std::uint32_t>::max();

// Attempts per tool call: the first try plus the retries, so 2 retries give 3 attempts. Widening
// to 64 bits before adding 1 keeps the largest 32-bit retry count from wrapping to 0; the result
// is capped at kMaxAttempts instead.
std::uint64_t attempts_of(const MonteCarloConfig& config) {
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(config.retry_attempts) + 1, kMaxAttempts);
}

// a x b, saturating at the largest u64.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // Dividing tests for overflow without causing it; the a != 0 check guards that division.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// Per-rollout counts, kept as value -> number of rollouts. Small ranges use a
// dense table, larger ones an ordered map of the values that occurred.
class CountHistogram {
 public:
  // max_value is a promise by the caller, since add() indexes the dense table without a range
  // check. The table has max_value + 1 slots because 0 is a possible count: a maximum of 6 needs 7
  // slots.
  explicit CountHistogram(std::uint64_t max_value) {
    if (max_value < kDenseLimit) dense_.assign(static_cast<std::size_t>(max_value) + 1, 0);
  }

  void add(std::uint64_t value) {
    // An empty dense_ marks sparse mode. The test is reliable because a dense table has at least
    // one slot, even for a maximum of 0.
    if (!dense_.empty()) ++dense_[static_cast<std::size_t>(value)];
    else ++sparse_[value];
  }

  // Summary over `n` counts (n > 0): mean, min, the entries at the p50 and
  // p95 positions of the sorted counts, and max.
  CountSummary summarize(std::uint64_t n) const {
    // Both storage forms are brought into one ascending list of values that occurred, which is
    // what lets front() be the minimum, back() the maximum and at() walk the positions in order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;  // (value, rollouts), ascending
    if (!dense_.empty()) {
      for (std::size_t v = 0; v < dense_.size(); ++v) {
        if (dense_[v] != 0) entries.emplace_back(v, dense_[v]);
      }
    } else {
      entries.assign(sparse_.begin(), sparse_.end());
    }
    CountSummary summary;
    std::uint64_t sum = 0;
    // For both histograms in a simulation this sum is at most trials x actions x attempts, which
    // the limit check has already held to kMaxMonteCarloWork.
    for (const auto& [value, count] : entries) sum += value * count;
    summary.mean = static_cast<double>(sum) / static_cast<double>(n);
    summary.min = entries.front().first;
    summary.max = entries.back().first;
    // Positions count from 0. With n = 10 the p50 ceiling is 5, giving index 4, and the p95
    // ceiling of 9.5 is 10, giving index 9. The result is a count that occurred, with no
    // interpolation between neighbours.
    summary.p50 = at(entries, position(std::ceil(static_cast<double>(n) / 2.0), n));
    summary.p95 = at(entries, position(std::ceil(0.95 * static_cast<double>(n)), n));
    return summary;
  }

 private:
  static constexpr std::uint64_t kDenseLimit = 1 << 16;

  // min(n - 1, ceiling - 1), or 0 when the ceiling is 0.
  static std::uint64_t position(double ceiling, std::uint64_t n) {
    if (ceiling < 1.0) return 0;
    return std::min<std::uint64_t>(n - 1, static_cast<std::uint64_t>(ceiling) - 1);
  }

  // The entry at `index` of the sorted counts.
  static std::uint64_t at(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& entries, std::uint64_t index) {
    std::uint64_t seen = 0;
    // Adds up rollouts until the running total passes the index. With entries (2, 3) and (5, 7),
    // indexes 0 to 2 yield 2 and indexes 3 to 9 yield 5.
    for (const auto& [value, count] : entries) {
      seen += count;
      if (index < seen) return value;
    }
    return entries.back().first;
  }

  std::vector<std::uint64_t> dense_;
  std::map<std::uint64_t, std::uint64_t> sparse_;
};

// The transitive dependents of every action. Small plans keep one bit set per
// action and count rejected dependents with a masked popcount; large plans
// walk the direct dependents on demand, so memory stays linear.
class Dependents {
 public:
  explicit Dependents(const ir::DependencySets& deps) : n_(deps.size()), words_((n_ + 63) / 64) {
    // At the limit of 4096 actions a row takes 64 words, so the whole table is 2 MiB; its size
    // grows with the square of the action count.
    if (n_ <= kBitsetLimit) {
      bits_.assign(n_ * words_, 0);
      // Going from the last action down needs each dependency to have a smaller index than its
      // dependent, so that row k is complete before it is merged into the rows of its
      // dependencies. For a chain where 1 depends on 0 and 2 on 1, k = 2 puts bit 2 in row 1, then
      // k = 1 copies that bit to row 0 and adds bit 1, leaving row 0 with {1, 2}.
      for (std::size_t k = n_; k-- > 0;) {
        const std::uint64_t* of_k = &bits_[k * words_];
        for (std::size_t d : deps[k]) {
          std::uint64_t* of_d = &bits_[d * words_];
          for (std::size_t w = 0; w < words_; ++w) of_d[w] |= of_k[w];
          of_d[k / 64] |= std::uint64_t{1} << (k % 64);
        }
      }
    } else {
      direct_.resize(n_);
      for (std::size_t k = 0; k < n_; ++k) {
        // Inverts the dependency lists: direct_[d] names the actions that wait on d.
        for (std::size_t d : deps[k]) direct_[d].push_back(k);
      }
      stamp_.assign(n_, 0);
    }
  }

  // How many transitive dependents of `action` are set in `rejected` (a bit
  // set of `words_` words).
  std::uint64_t rejected_dependents(std::size_t action, const std::vector<std::uint64_t>& rejected) {
    std::uint64_t count = 0;
    if (n_ <= kBitsetLimit) {
      const std::uint64_t* of = &bits_[action * words_];
      for (std::size_t w = 0; w < words_; ++w) count += static_cast<std::uint64_t>(std::popcount(of[w] & rejected[w]));
      return count;
    }
    // A new generation makes all earlier stamps stale at once, which saves clearing stamp_ per
    // query. Stamps start at 0 and the first query uses 1, so nothing counts as visited at the
    // outset.
    ++generation_;
    stack_.assign(direct_[action].begin(), direct_[action].end());
    for (std::size_t d : stack_) stamp_[d] = generation_;
    while (!stack_.empty()) {
      const std::size_t k = stack_.back();
      stack_.pop_back();
      if (rejected[k / 64] >> (k % 64) & 1) ++count;
      for (std::size_t d : direct_[k]) {
        // Stamping on push rather than on pop keeps an action reachable by two paths from being
        // stacked and counted twice.
        if (stamp_[d] == generation_) continue;
        stamp_[d] = generation_;
        stack_.push_back(d);
      }
    }
    return count;
  }

  // Callers size their rejected bit set with this; both modes read one bit per action from it.
  std::size_t words() const noexcept { return words_; }

 private:
  static constexpr std::size_t kBitsetLimit = 4096;

  // Must stay declared before words_: members are initialized in declaration order and words_ is
  // computed from n_.
  std::size_t n_;
  std::size_t words_;
  std::vector<std::uint64_t> bits_;
  std::vector<std::vector<std::size_t>> direct_;
  std::vector<std::uint64_t> stamp_;
  std::uint64_t generation_ = 0;
  std::vector<std::size_t> stack_;
};

// Four bytes wide: GCC 12 at -O3 misreports the release of a vector of
// one-byte enumerators (-Wfree-nonheap-object).
enum class Outcome : std::uint32_t { rejected, failed, landed };

// An action may run when no precondition reports a problem and each state dependency is either
// present in the state or marked as set at runtime. A truthy result from evaluate_precondition
// means the condition is unmet. An action with neither list filled passes.
bool requirements_met(const ir::Action& action, const SimulatedState& state) {
  for (const ir::Precondition& precondition : action.preconditions) {
    if (ir::evaluate_precondition(precondition, state)) return false;
  }
  for (const std::string& key : action.state_dependencies) {
    if (!state.contains(key) && !state.is_set_at_runtime(key)) return false;
  }
  return true;
}

// For one action, rejected, failed and landed add up to the number of trials. blast_sum grows only
// in rollouts where the action failed.
struct ActionCounts {
  std::uint64_t rejected = 0;
  std::uint64_t failed = 0;
  std::uint64_t landed = 0;
  std::uint64_t blast_sum = 0;
};

// Whether two values have the same group text, without writing either: the
// same kinds, floats with the same bits (the shortest round-trip text tells
// every finite double apart, -0.0 from 0.0 included), equal integers and
// strings, and containers equal element by element.
bool same_group(const Value& a, const Value& b) {
  // The type comes first, so an unsigned 1 and a floating 1.0 are separate groups even though they
  // are numerically equal.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::Type::null:
      return true;
    case Value::Type::boolean:
      return a.as_bool() == b.as_bool();
    case Value::Type::unsigned_integer:
      return a.raw_u64() == b.raw_u64();
    case Value::Type::negative_integer:
      return a.raw_i64() == b.raw_i64();
    case Value::Type::floating:
      return std::bit_cast<std::uint64_t>(a.raw_f64()) == std::bit_cast<std::uint64_t>(b.raw_f64());
    case Value::Type::string:
      return a.as_string() == b.as_string();
    case Value::Type::array: {
      const kiv::json::Array& x = a.as_array();
      const kiv::json::Array& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_group(x[i], y[i])) return false;
      }
      return true;
    }
    case Value::Type::object: {
      const kiv::json::Object& x = a.as_object();
      const kiv::json::Object& y = b.as_object();
      if (x.size() != y.size()) return false;
      // Sizes are already equal, so one end test covers both iterators. Members are matched by
      // position in iteration order, key and value together.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !same_group(i->second, j->second)) return false;
      }
      return true;
    }
  }
  return false;
}

// The final values of one state key across rollouts: one group per distinct
// group text, with the number of rollouts that ended with it.
struct ValueGroup {
  Value value;
  std::uint64_t rollouts = 0;
};

// Keeps the first value seen as the group's representative and scans the groups linearly, so the
// cost per rollout grows with the number of distinct final values of the key.
void tally_value(std::vector<ValueGroup>& groups, const Value& value) {
  for (ValueGroup& group : groups) {
    if (same_group(group.value, value)) {
      ++group.rollouts;
      return;
    }
  }
  groups.push_back(ValueGroup{value, 1});
}

// Needs trials > 0; the simulation returns early for zero trials before it gets to any call of
// this.
double share(std::uint64_t count, std::uint64_t trials) {
  return static_cast<double>(count) / static_cast<double>(trials);
}

}  // namespace

// This text serves as the tie-breaker in the report order and as the source the reported value is
// parsed back from.
std::string value_group_text(const Value& value) { return kiv::json::to_string(value); }

// Gathers labels for the goal conditions that a simulated final state can't settle, descending
// through AllOf and AnyOf. A Command with id "build" nested in an AnyOf yields "command:build".
// Leaf kinds not named here add nothing. Labels are appended as met, so the caller does the
// sorting and removal of duplicates.
void collect_underivable_conditions(const GoalCondition& goal, std::vector<std::string>& labels) {
  std::visit(
      [&labels](const auto& leaf) {
        using T = std::decay_t<decltype(leaf)>;
        if constexpr (std::is_same_v<T, goal::AllOf> || std::is_same_v<T, goal::AnyOf>) {
          for (const GoalCondition& nested : leaf.conditions) collect_underivable_conditions(nested, labels);
        } else if constexpr (std::is_same_v<T, goal::ToolReceiptsGrounded>) {
          labels.emplace_back("tool_receipts_grounded");
        } else if constexpr (std::is_same_v<T, goal::PlanAchieved>) {
          labels.emplace_back("plan_achieved");
        } else if constexpr (std::is_same_v<T, goal::StateConsistent>) {
          labels.emplace_back("state_consistent");
        } else if constexpr (std::is_same_v<T, goal::Command>) {
          labels.push_back("command:" + leaf.id);
        } else if constexpr (std::is_same_v<T, goal::ModelJudge>) {
          labels.push_back("model_judge:" + leaf.id);
        }
      },
      static_cast<const GoalCondition::variant&>(goal));
}

std::optional<std::string> monte_carlo_limit_error(std::size_t action_count, const MonteCarloConfig& config) {
  // An empty plan counts as one action; otherwise the product would be 0 and the number of trials
  // would go unbounded.
  const std::uint64_t actions = std::max<std::uint64_t>(1, action_count);
  const std::uint64_t attempts = attempts_of(config);
  // Saturation keeps a huge product above the limit instead of letting it wrap round to a small
  // number that passes. Work equal to the limit is accepted.
  const std::uint64_t work = saturating_mul(saturating_mul(config.trials, actions), attempts);
  if (work <= kMaxMonteCarloWork) return std::nullopt;
  return "monte carlo run too large: " + std::to_string(config.trials) + " trials x " + std::to_string(actions) +
         " action(s) x " + std::to_string(attempts) + " attempt(s) exceeds the limit of " +
         std::to_string(kMaxMonteCarloWork) + " per call";
}

// A null initial_state means an empty start state, and a null goal leaves p_goal_reached
// untouched. Throws MonteCarloLimitError before any simulation work if the run is too large.
MonteCarloReport simulate_monte_carlo(const ir::ActionProposal& proposal, const StateMap* initial_state,
                                      const ToolSuccessRates& tool_success_rates, const GoalCondition* goal,
                                      const MonteCarloConfig& config) {
  if (std::optional<std::string> refusal = monte_carlo_limit_error(proposal.actions.size(), config)) {
    throw MonteCarloLimitError(*refusal);
  }
  const std::vector<ir::Action>& actions = proposal.actions;
  const std::size_t n = actions.size();
  const std::uint64_t trials = config.trials;

  MonteCarloReport report;
  report.trials = config.trials;
  report.seed = config.seed;
  if (goal) {
    collect_underivable_conditions(*goal, report.goal_underivable_conditions);
    std::vector<std::string>& labels = report.goal_underivable_conditions;
    // Sorting must come first, because std::unique removes only neighbouring duplicates.
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  }
  report.action_outcomes.reserve(n);
  // With no rollouts the shares would divide by zero and summarize() would read the front of an
  // empty list. The report still lists each action by id and the goal labels collected above.
  if (trials == 0) {
    if (goal) report.p_goal_reached = 0.0;
    for (const ir::Action& action : actions) report.action_outcomes.push_back(ActionOutcome{.action_id = action.id});
    return report;
  }

  // Setup, once per call.
  const ir::DependencySets deps = ir::infer_key_dependencies(actions);
  const ir::ActionLevels levels = ir::build_action_dag(actions);
  Dependents dependents(deps);
  const std::uint64_t attempts = attempts_of(config);
  const double default_rate = std::clamp(config.default_success_rate, 0.0, 1.0);
  std::vector<double> rates(n, 0.0);
  std::uint64_t drawing_calls = 0;
  // Only tool calls that name a tool can draw. The others keep a rate of 0.0 that is never read,
  // and stay out of drawing_calls, which bounds the tool calls of one rollout.
  for (std::size_t i = 0; i < n; ++i) {
    const ir::Action& action = actions[i];
    if (action.type != ir::ActionType::tool_call || !action.tool) continue;
    ++drawing_calls;
    const auto rate = tool_success_rates.find(*action.tool);
    rates[i] = rate == tool_success_rates.end() ? default_rate : std::clamp(rate->second, 0.0, 1.0);
  }

  SplitMix64 rng(config.seed);
  std::vector<ActionCounts> counts(n);
  std::vector<Outcome> outcome(n, Outcome::rejected);
  std::vector<std::uint64_t> rejected_bits(dependents.words(), 0);
  std::uint64_t all_landed = 0;
  std::uint64_t goal_met = 0;
  // Three drawing calls with one retry allow at most 3 x 2 = 6 calls per rollout. This must remain
  // a true upper bound, as it sizes the dense table.
  CountHistogram tool_call_counts(saturating_mul(drawing_calls, attempts));
  CountHistogram landed_counts(n);
  std::map<std::string, std::vector<ValueGroup>, std::less<>> tally;
  const StateMap empty_state;
  const StateMap& start = initial_state ? *initial_state : empty_state;

  for (std::uint64_t trial = 0; trial < trials; ++trial) {
    SimulatedState state(start);
    std::uint64_t tool_calls = 0;
    std::uint64_t landed = 0;
    std::fill(rejected_bits.begin(), rejected_bits.end(), 0);
    // Sets the outcome and the bit together; the blast count reads only the bits, the per-action
    // tally only the outcome.
    auto reject = [&](std::size_t i) {
      outcome[i] = Outcome::rejected;
      rejected_bits[i / 64] |= std::uint64_t{1} << (i % 64);
    };
    for (const auto& level : levels) {
      for (std::size_t i : level) {
        const ir::Action& action = actions[i];
        // Rejection spreads through the state: an action that didn't land left its effects out, so
        // a later action needing one of those keys is turned away here too.
        if (!requirements_met(action, state)) {
          reject(i);
          continue;
        }
        // Other action types land as soon as their requirements are met, without using a random
        // draw or adding to tool_calls.
        if (action.type != ir::ActionType::tool_call) {
          apply_action_effects(action, state);
          ++landed;
          outcome[i] = Outcome::landed;
          continue;
        }
        if (!action.tool) {
          reject(i);
          continue;
        }
        bool success = false;
        for (std::uint64_t attempt = 0; attempt < attempts; ++attempt) {
          ++tool_calls;
          // Stops at the first success, so both the tool call count and the number of draws taken
          // from the generator vary between rollouts.
          if (rng.next_unit() < rates[i]) {
            success = true;
            break;
          }
        }
        if (success) {
          apply_action_effects(action, state);
          ++landed;
          outcome[i] = Outcome::landed;
        } else {
          outcome[i] = Outcome::failed;
        }
      }
    }

    bool every_action_landed = true;
    // Runs after all levels because the blast count needs the complete set of rejections. An empty
    // plan leaves the flag true, so p_all_effects_landed is then 1.
    for (std::size_t i = 0; i < n; ++i) {
      switch (outcome[i]) {
        case Outcome::rejected:
          ++counts[i].rejected;
          every_action_landed = false;
          break;
        case Outcome::failed:
          ++counts[i].failed;
          // Counts transitive dependents rejected in this rollout, whatever caused the rejection.
          // Two failed actions that share a rejected dependent each count it.
          counts[i].blast_sum += dependents.rejected_dependents(i, rejected_bits);
          every_action_landed = false;
          break;
        case Outcome::landed:
          ++counts[i].landed;
          break;
      }
    }
    if (every_action_landed) ++all_landed;

    // Both maps are in key order: walk them side by side.
    auto slot = tally.begin();
    for (const auto& [key, value] : state.values()) {
      while (slot != tally.end() && slot->first < key) ++slot;
      // After the skip, slot is the first entry not below key, which makes it the right hint for
      // inserting a new key in place.
      if (slot == tally.end() || slot->first != key) slot = tally.emplace_hint(slot, key, std::vector<ValueGroup>{});
      tally_value(slot->second, value);
      ++slot;
    }

    tool_call_counts.add(tool_calls);
    landed_counts.add(landed);

    // The goal sees the final state and nothing else; the state is not used
    // after this.
    if (goal) {
      // Only the state is filled in. Conditions that rest on other evidence are evaluated against
      // default inputs, which is why their labels are reported beside p_goal_reached.
      GoalInputs inputs;
      inputs.state = std::move(state).take_values();
      if (evaluate_goal_condition(*goal, inputs).met) ++goal_met;
    }
  }

  if (goal) report.p_goal_reached = share(goal_met, trials);
  report.p_all_effects_landed = share(all_landed, trials);
  report.tool_calls = tool_call_counts.summarize(trials);
  report.actions_executed = landed_counts.summarize(trials);

  report.state_distribution.reserve(tally.size());
  for (const auto& [key, groups] : tally) {
    KeyDistribution& distribution = report.state_distribution.emplace_back();
    distribution.key = key;
    // The pointers refer into tally, which must not change while this list is in use.
    std::vector<std::pair<std::string, const ValueGroup*>> ordered;  // (group text, group)
    std::uint64_t present = 0;
    for (const ValueGroup& group : groups) {
      ordered.emplace_back(value_group_text(group.value), &group);
      present += group.rollouts;
    }
    // Most rollouts first; equal counts by group text, ascending in byte order.
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
      if (a.second->rollouts != b.second->rollouts) return a.second->rollouts > b.second->rollouts;
      return a.first < b.first;
    });
    // If 1000 trials end with the key at one value 500 times and another 250 times, p_present is
    // 0.75 and the probabilities are 0.5 and 0.25.
    distribution.p_present = share(present, trials);
    distribution.values.reserve(ordered.size());
    for (const auto& [text, group] : ordered) {
      // The value as its group text reads back.
      Value value;
      try {
        value = kiv::json::parse(text);
      } catch (const kiv::json::Error&) {
        // A text that can't be parsed back is reported as null and keeps its probability.
        value = Value();
      }
      distribution.values.push_back(ValueProbability{std::move(value), share(group->rollouts, trials)});
    }
  }

  // The mean blast radius is taken over the rollouts in which the action failed, not over all
  // trials: a blast_sum of 6 over 4 failures gives 1.5. An action that never failed gets 0.0,
  // avoiding 0 / 0.
  for (std::size_t i = 0; i < n; ++i) {
    const ActionCounts& c = counts[i];
    report.action_outcomes.push_back(ActionOutcome{
        .action_id = actions[i].id,
        .p_rejected = share(c.rejected, trials),
        .p_failed = share(c.failed, trials),
        .p_effects_landed = share(c.landed, trials),
        .mean_blast_radius = c.failed == 0 ? 0.0 : static_cast<double>(c.blast_sum) / static_cast<double>(c.failed),
    });
  }
  return report;
}

}  // namespace kiv::verify
