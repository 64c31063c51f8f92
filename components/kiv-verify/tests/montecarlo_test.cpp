/*
 * Exercises the Monte Carlo plan simulator by comparing its reports with values worked out
 * independently, often from a second generator that replays the same random stream. Two helpers
 * carry most tests: one fills in a configuration, the other parses JSON actions, goal and initial
 * state and runs the simulation. Probabilities are mostly compared exactly, which works because
 * seeds are fixed and draws are taken in a defined order: changing how many numbers a rollout
 * draws, or when, breaks these tests. Later tests cover percentile summaries, the work limit, and
 * how the configuration and map records are read from JSON.
 */
#include "kiv/verify/montecarlo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kiv/testing/record_cases.hpp"
#include "test_plans.hpp"

namespace kiv::verify {
namespace montecarlo_test {

using kiv::json::Value;
using kiv::testing::expect_failures;
using test::plan;

// The argument order differs from the field order: retries come second and the seed third, so
// config(300, 1, 99) means 300 trials, one retry and seed 99. Left to the defaults, a run makes
// one attempt per call with seed 7.
MonteCarloConfig config(std::uint32_t trials, std::uint32_t retries = 0, std::uint64_t seed = 7,
                        double default_rate = 0.5) {
  return MonteCarloConfig{.trials = trials, .seed = seed, .default_success_rate = default_rate,
                          .retry_attempts = retries};
}

// A null goal or initial state is passed on as a null pointer, not as an empty value, so tests can
// tell "no goal" from a goal that is never reached. The parsed objects are locals because the
// simulator receives their addresses and they must live through the call.
MonteCarloReport run(const char* actions, const MonteCarloConfig& cfg, const ToolSuccessRates& rates = {},
                     const char* goal = nullptr, const char* initial = nullptr) {
  const StateMap start = initial ? test::state(initial) : StateMap{};
  const std::optional<GoalCondition> g =
      goal ? std::optional<GoalCondition>(kiv::json::read<GoalCondition>(goal)) : std::nullopt;
  return simulate_monte_carlo(plan(actions), initial ? &start : nullptr, rates, g ? &*g : nullptr, cfg);
}

// Returns a reference into the report, so the report has to be a named variable that outlives the
// use. An unknown id throws, which ends the test with a failure instead of comparing against a
// made-up outcome.
const ActionOutcome& outcome_of(const MonteCarloReport& report, const std::string& id) {
  for (const auto& o : report.action_outcomes) {
    if (o.action_id == id) return o;
  }
  throw std::logic_error("no action " + id);
}

// Fixes the generator's output bit for bit, since the other tests build their expected values from
// the same class and would not notice if the stream itself changed.
TEST(SplitMix64, ReferenceStream) {
  SplitMix64 rng(0);
  EXPECT_EQ(rng.next_u64(), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(rng.next_u64(), 0x6E789E6AA1B965F4ULL);
  EXPECT_EQ(rng.next_u64(), 0x06C45D188009454FULL);
  SplitMix64 a(42);
  SplitMix64 b(42);
  const std::uint64_t raw = a.next_u64();
  // The top 53 bits are divided by 2^53, so each result is an exact double in [0, 1). The largest
  // possible value is (2^53 - 1) / 2^53, just below 1, which is why a rate of 1 always succeeds
  // under a "draw < rate" test.
  EXPECT_EQ(b.next_unit(), static_cast<double>(raw >> 11) / 9007199254740992.0);
}

TEST(MonteCarlo, DrawsFollowTheStreamAcrossRollouts) {
  // Two independent tool calls in one level draw in index order, each rollout
  // continuing the stream of the one before.
  const char* actions = R"([{"id":"a","type":"tool_call","tool":"x"},{"id":"b","type":"tool_call","tool":"y"}])";
  const ToolSuccessRates rates{{"x", 0.3}, {"y", 0.8}};
  const std::uint32_t trials = 500;
  SplitMix64 rng(1234);
  std::uint64_t a_landed = 0;
  std::uint64_t b_landed = 0;
  std::uint64_t both = 0;
  for (std::uint32_t t = 0; t < trials; ++t) {
    // The two draws are separate statements so that b's number is consumed even when a fails.
    // Folding them into one && expression would skip b's draw after a failed a and shift the rest
    // of the stream.
    const bool a = rng.next_unit() < 0.3;
    const bool b = rng.next_unit() < 0.8;
    a_landed += a;
    b_landed += b;
    both += a && b;
  }
  const MonteCarloReport report = run(actions, config(trials, 0, 1234), rates);
  // Exact equality is sound here because the expected value is an integer count divided by the
  // trial count, the same quotient the report should hold.
  EXPECT_EQ(outcome_of(report, "a").p_effects_landed, static_cast<double>(a_landed) / trials);
  EXPECT_EQ(outcome_of(report, "b").p_effects_landed, static_cast<double>(b_landed) / trials);
  EXPECT_EQ(outcome_of(report, "a").p_failed, static_cast<double>(trials - a_landed) / trials);
  EXPECT_EQ(report.p_all_effects_landed, static_cast<double>(both) / trials);
  // With no retries, both independent calls happen once in each rollout, so the mean, minimum,
  // p50, p95 and maximum are all 2.
  EXPECT_EQ(report.tool_calls, (CountSummary{2.0, 2, 2, 2, 2}));
}

// Uses only rates that act as 0 or 1, so the outcomes hold whatever the seed and the number of
// draws can be stated exactly.
TEST(MonteCarlo, RatesAndRetries) {
  struct Case {
    const char* name;
    ToolSuccessRates rates;
    std::uint32_t retries;
    // Applies only to tools that have no entry in the rates map.
    double default_rate;
    double p_landed;
    // Counts attempts, not actions: two tools at rate 0 with 2 retries make 2 x 3 = 6 calls, while
    // at rate 1 they stop after one attempt each and make 2.
    CountSummary tool_calls;
  };
  const char* actions = R"([{"id":"a","type":"tool_call","tool":"x"},{"id":"b","type":"tool_call","tool":"y"},
                            {"id":"c","type":"tool_call"},{"id":"d","type":"state_write","parameters":{"key":"k"}}])";
  const std::vector<Case> cases = {
      {"rate 1 lands every call with one draw", {{"x", 1.0}, {"y", 1.0}}, 0, 0.5, 1.0, {2.0, 2, 2, 2, 2}},
      {"rate 0 with 2 retries fails after 3 draws", {{"x", 0.0}, {"y", 0.0}}, 2, 0.5, 0.0, {6.0, 6, 6, 6, 6}},
      {"a rate above 1 acts as 1", {{"x", 1.5}, {"y", 7.0}}, 3, 0.5, 1.0, {2.0, 2, 2, 2, 2}},
      {"a negative rate acts as 0", {{"x", -1.0}, {"y", -0.1}}, 0, 0.5, 0.0, {2.0, 2, 2, 2, 2}},
      {"a tool without a rate takes the default", {}, 1, 0.0, 0.0, {4.0, 4, 4, 4, 4}},
      {"the default rate is clamped as well", {}, 1, 3.0, 1.0, {2.0, 2, 2, 2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MonteCarloReport report = run(actions, config(50, c.retries, 7, c.default_rate), c.rates);
    EXPECT_EQ(outcome_of(report, "a").p_effects_landed, c.p_landed);
    EXPECT_EQ(outcome_of(report, "b").p_effects_landed, c.p_landed);
    EXPECT_EQ(outcome_of(report, "a").p_failed, 1.0 - c.p_landed);
    // A tool call without a tool is rejected; a state write always lands.
    EXPECT_EQ(outcome_of(report, "c").p_rejected, 1.0);
    EXPECT_EQ(outcome_of(report, "d").p_effects_landed, 1.0);
    EXPECT_EQ(report.tool_calls, c.tool_calls);
    // Zero even when both tools succeed, because the rejected action c keeps any rollout from
    // landing everything.
    EXPECT_EQ(report.p_all_effects_landed, 0.0);
    // Only actions that land count as executed. With successful tools these are a, b and d, giving
    // 3; with failing tools just the state write d is left, giving 1. The rejected c is not
    // counted in either case.
    const std::uint64_t landed = c.p_landed == 1.0 ? 3 : 1;
    EXPECT_EQ(report.actions_executed, (CountSummary{static_cast<double>(landed), landed, landed, landed, landed}));
  }
}

// Runs the same tool call with and without three other actions beside it, using the same seed. If
// a write, read or assertion consumed a random number, the tool call would see a shifted stream
// and its outcome would differ.
TEST(MonteCarlo, NonToolActionsDrawNothing) {
  const ToolSuccessRates rates{{"x", 0.5}};
  const MonteCarloReport with = run(R"([{"id":"w","type":"state_write","parameters":{"key":"k","value":1}},
      {"id":"r","type":"state_read","parameters":{"key":"k"},"state_dependencies":["k"]},
      {"id":"s","type":"assertion"},{"id":"t","type":"tool_call","tool":"x"}])",
                                    config(200), rates);
  const MonteCarloReport without = run(R"([{"id":"t","type":"tool_call","tool":"x"}])", config(200), rates);
  EXPECT_EQ(outcome_of(with, "t"), outcome_of(without, "t"));
  for (const char* id : {"w", "r", "s"}) EXPECT_EQ(outcome_of(with, id).p_effects_landed, 1.0);
}

TEST(MonteCarlo, FailuresCascadeAndBlastRadius) {
  const ToolSuccessRates rates{{"x", 0.5}};
  // B depends on A's effect through a state dependency; C through a
  // precondition only, which adds no dependency edge.
  const MonteCarloReport report = run(R"([
      {"id":"A","type":"tool_call","tool":"x","expected_effects":{"k":1}},
      {"id":"B","type":"state_read","state_dependencies":["k"]},
      {"id":"C","type":"assertion","preconditions":[{"key":"k","operator":"exists"}]}])",
                                      config(400), rates);
  const ActionOutcome& a = outcome_of(report, "A");
  // Both bounds are needed: the equalities below prove a per-rollout link only if A fails in some
  // rollouts and lands in others. With a share of 0 or 1 they could hold for other reasons.
  ASSERT_GT(a.p_failed, 0.0);
  ASSERT_LT(a.p_failed, 1.0);
  EXPECT_EQ(outcome_of(report, "B").p_rejected, a.p_failed);
  EXPECT_EQ(outcome_of(report, "C").p_rejected, a.p_failed);
  // The mean is taken over the rollouts in which A fails; over all rollouts it would be below 1,
  // as A sometimes lands. It counts B alone, because C is rejected through its precondition but is
  // not a dependent.
  EXPECT_EQ(a.mean_blast_radius, 1.0);
  // A state read makes no draw and cannot fail, only be rejected, so B never starts a cascade of
  // its own.
  EXPECT_EQ(outcome_of(report, "B").mean_blast_radius, 0.0);
  // Each rollout puts an action in exactly one of the three outcomes, so the shares add up to 1.
  // The sum of three rounded fractions may be off in the last bits, hence the tolerant comparison.
  for (const auto& o : report.action_outcomes) EXPECT_DOUBLE_EQ(o.p_rejected + o.p_failed + o.p_effects_landed, 1.0);
}

TEST(MonteCarlo, BlastRadiusCountsEachTransitiveDependentOnce) {
  // A -> B -> C and A -> C: a failure of A rejects both, counted once each.
  // Padded with independent actions, the large-plan path must agree.
  for (int padding : {0, 5000}) {
    SCOPED_TRACE(padding);
    // The array is left open so that the loop can append padding actions before the bracket is
    // closed. The padding has no dependencies and must not change the counts.
    std::string actions = R"([{"id":"A","type":"tool_call","tool":"x","expected_effects":{"k":1}},
        {"id":"B","type":"state_read","state_dependencies":["k"],"expected_effects":{"m":1}},
        {"id":"C","type":"state_read","state_dependencies":["k","m"]})";
    for (int i = 0; i < padding; ++i) actions += R"(,{"id":"p)" + std::to_string(i) + R"(","type":"assertion"})";
    actions += "]";
    // Rate 0 makes A fail in all three rollouts, so the results do not depend on the seed.
    const MonteCarloReport report = run(actions.c_str(), config(3), ToolSuccessRates{{"x", 0.0}});
    EXPECT_EQ(outcome_of(report, "A").p_failed, 1.0);
    // The affected set is {B, C}, giving 2. Counting paths instead of actions would give 3, since
    // C is reached both directly and through B.
    EXPECT_EQ(outcome_of(report, "A").mean_blast_radius, 2.0);
    EXPECT_EQ(outcome_of(report, "C").p_rejected, 1.0);
  }
}

// Compares whole reports as JSON text, so any field that varied between identical runs would show
// up. No rates are given, so both tools use the default of 0.5.
TEST(MonteCarlo, SameSeedSameReport) {
  const char* actions = R"([{"id":"a","type":"tool_call","tool":"x","expected_effects":{"k":1}},
                            {"id":"b","type":"tool_call","tool":"y","state_dependencies":["k"],"expected_effects":{"k":2}}])";
  const char* goal = R"({"kind":"state_predicate","key":"k","equals":2})";
  const std::string first = kiv::json::write(run(actions, config(300, 1, 99), {}, goal));
  EXPECT_EQ(kiv::json::write(run(actions, config(300, 1, 99), {}, goal)), first);
  EXPECT_NE(kiv::json::write(run(actions, config(300, 1, 100), {}, goal)), first);
}

TEST(MonteCarlo, GoalProbabilityAndUnderivableConditions) {
  const char* actions = R"([{"id":"a","type":"tool_call","tool":"x","expected_effects":{"done":true}}])";
  const ToolSuccessRates rates{{"x", 0.5}};
  struct Case {
    const char* name;
    const char* goal;
    // The expected list is sorted and free of duplicates: a judge named twice appears once, and
    // conditions nested in an inner all_of are included. A condition with an id is written as
    // kind:id, one without as its kind alone.
    std::vector<std::string> underivable;
    bool tracks_landing;  // p_goal_reached equals a's landing share; else 0
  };
  const std::vector<Case> cases = {
      {"state predicate", R"({"kind":"state_predicate","key":"done","equals":true})", {}, true},
      {"all_of with a command is never met",
       R"({"kind":"all_of","conditions":[{"kind":"state_predicate","key":"done","equals":true},
           {"kind":"command","id":"build","expect_exit":0}]})",
       {"command:build"}, false},
      {"any_of reaches the goal through the state",
       R"({"kind":"any_of","conditions":[{"kind":"model_judge","id":"j"},{"kind":"model_judge","id":"j"},
           {"kind":"plan_achieved"},{"kind":"state_predicate","key":"done","equals":true},
           {"kind":"all_of","conditions":[{"kind":"tool_receipts_grounded"},{"kind":"state_consistent"}]}]})",
       {"model_judge:j", "plan_achieved", "state_consistent", "tool_receipts_grounded"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MonteCarloReport report = run(actions, config(100), rates, c.goal);
    EXPECT_EQ(report.goal_underivable_conditions, c.underivable);
    // Stops the test before the optional is dereferenced.
    ASSERT_TRUE(report.p_goal_reached.has_value());
    // An underivable condition counts as not met. It therefore sinks an all_of, while an any_of
    // can still succeed through its state predicate, exactly in the rollouts where a lands.
    EXPECT_EQ(*report.p_goal_reached, c.tracks_landing ? outcome_of(report, "a").p_effects_landed : 0.0);
  }
  // Without a goal the probability is absent, not 0, so callers can tell the two apart.
  EXPECT_EQ(run(actions, config(10), rates).p_goal_reached, std::nullopt);
}

TEST(MonteCarlo, StateDistribution) {
  // "k" starts as the string "1" and becomes the integer 1 when the tool
  // lands; "t" only exists when the tool lands.
  const MonteCarloReport report =
      run(R"([{"id":"a","type":"tool_call","tool":"x","expected_effects":{"k":1,"t":{"b":[1.5],"a":null}}}])",
          config(10, 0, 3), ToolSuccessRates{{"x", 0.5}}, nullptr, R"({"k":"1","z":[]})");
  const double landed = outcome_of(report, "a").p_effects_landed;
  // The seed must give a mix of landed and failed rollouts. Otherwise "k" would end with a single
  // value and the checks on its second entry would not apply.
  ASSERT_GT(landed, 0.0);
  ASSERT_LT(landed, 1.0);
  ASSERT_EQ(report.state_distribution.size(), 3u);
  const KeyDistribution& k = report.state_distribution[0];
  EXPECT_EQ(k.key, "k");
  EXPECT_EQ(k.p_present, 1.0);
  ASSERT_EQ(k.values.size(), 2u);
  // Equal shares are ordered by group text: "\"1\"" sorts before "1".
  const bool integer_first = landed > 0.5;
  // The integer 1 and the string "1" are separate values with their own shares, the larger share
  // first. For example, a landing share of 0.7 puts the integer first with 0.7 and the string
  // second with 0.3.
  EXPECT_EQ(k.values[0].value, integer_first ? Value(1) : Value("1"));
  EXPECT_EQ(k.values[0].probability, integer_first ? landed : 1.0 - landed);
  EXPECT_EQ(k.values[1].value, integer_first ? Value("1") : Value(1));
  const KeyDistribution& t = report.state_distribution[1];
  EXPECT_EQ(t.key, "t");
  // A key's presence is the share of rollouts that end with it in the state. "t" exists only after
  // a landing, whereas "z" comes from the initial state and is always there.
  EXPECT_EQ(t.p_present, landed);
  // Object members come out in key order, "a" before "b", although the effect listed them the
  // other way round.
  EXPECT_EQ(kiv::json::write(t.values[0].value), R"({"a":null,"b":[1.5]})");
  EXPECT_EQ(report.state_distribution[2].key, "z");
  EXPECT_EQ(kiv::json::write(report.state_distribution[2].values),
            R"([{"value":[],"probability":1.0}])");
}

TEST(MonteCarlo, EqualSharesAreOrderedByGroupText) {
  // A seed whose first two draws put exactly one of two rollouts below 0.5.
  std::uint64_t seed = 0;
  // With one call per rollout and no retries, the first draw decides the first rollout and the
  // second draw the second. The search stops when they fall on different sides of 0.5, which gives
  // each value a share of exactly one half.
  for (;; ++seed) {
    SplitMix64 rng(seed);
    const bool first = rng.next_unit() < 0.5;
    const bool second = rng.next_unit() < 0.5;
    if (first != second) break;
  }
  const MonteCarloReport report = run(R"([{"id":"a","type":"tool_call","tool":"x","expected_effects":{"k":1}}])",
                                      config(2, 0, seed), ToolSuccessRates{{"x", 0.5}}, nullptr, R"({"k":"1"})");
  EXPECT_EQ(kiv::json::write(report.state_distribution),
            R"([{"key":"k","p_present":1.0,"values":[{"value":"1","probability":0.5},{"value":1,"probability":0.5}]}])");
}

// Fixes the text that tells values apart and breaks ties. Keys are sorted, 1 and 1.0 stay
// different, control characters and quotes are escaped, and é is kept as its two UTF-8 bytes.
TEST(MonteCarlo, ValueGroupText) {
  EXPECT_EQ(value_group_text(kiv::json::parse(R"({"b":"\u0001\n\"é","a":[1,1.0,-2,1e300]})")),
            "{\"a\":[1,1.0,-2,1e+300],\"b\":\"\\u0001\\n\\\"\xC3\xA9\"}");
  EXPECT_NE(value_group_text(Value(1)), value_group_text(Value("1")));
}

// The p50 / p95 entries of the sorted counts, computed the plain way.
CountSummary reference_summary(std::vector<std::uint64_t> samples) {
  std::sort(samples.begin(), samples.end());
  const double n = static_cast<double>(samples.size());
  std::uint64_t sum = 0;
  for (auto s : samples) sum += s;
  // Turns a one-based rank into an index. For 21 samples p50 has rank ceil(10.5) = 11, index 10,
  // and p95 has rank ceil(19.95) = 20, index 19. The clamps keep the index inside the array.
  auto at = [&](double ceiling) {
    const std::size_t i = ceiling < 1.0 ? 0 : static_cast<std::size_t>(ceiling) - 1;
    return samples[std::min(samples.size() - 1, i)];
  };
  return CountSummary{static_cast<double>(sum) / n, samples.front(), at(std::ceil(n / 2)), at(std::ceil(0.95 * n)),
                      samples.back()};
}

TEST(MonteCarlo, SummariesMatchSortedSamples) {
  // One tool call with rate 0.3 and 9 retries: the calls per rollout are the
  // draws until the first success, at most 10.
  for (std::uint32_t trials : {1u, 2u, 20u, 21u, 1000u}) {
    SCOPED_TRACE(trials);
    SplitMix64 rng(5);
    std::vector<std::uint64_t> calls;
    std::vector<std::uint64_t> landed;
    for (std::uint32_t t = 0; t < trials; ++t) {
      std::uint64_t n = 0;
      bool ok = false;
      // Ten attempts are the first one plus 9 retries. The loop stops drawing at the first
      // success, so the next rollout starts with the number right after it, as the simulator must
      // also do.
      while (n < 10 && !ok) {
        ++n;
        ok = rng.next_unit() < 0.3;
      }
      calls.push_back(n);
      landed.push_back(ok ? 1 : 0);
    }
    const MonteCarloReport report =
        run(R"([{"id":"a","type":"tool_call","tool":"x"}])", config(trials, 9, 5), ToolSuccessRates{{"x", 0.3}});
    EXPECT_EQ(report.tool_calls, reference_summary(calls));
    EXPECT_EQ(report.actions_executed, reference_summary(landed));
  }
  // 20 samples: the 10th and the 19th smallest.
  EXPECT_EQ(reference_summary({20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}),
            (CountSummary{10.5, 1, 10, 19, 20}));
}

// Covers the two cases where a share could become a division by zero. An empty proposal lands all
// its effects trivially, so that probability is 1, while a run without trials reports 0 for every
// probability.
TEST(MonteCarlo, EmptyProposalAndNoTrials) {
  const MonteCarloReport empty = run("[]", config(5), {}, nullptr, R"({"a":1})");
  EXPECT_EQ(kiv::json::write(empty),
            R"({"trials":5,"seed":7,"p_goal_reached":null,"goal_underivable_conditions":[],"p_all_effects_landed":1.0,)"
            R"("tool_calls":{"mean":0.0,"min":0,"p50":0,"p95":0,"max":0},)"
            R"("actions_executed":{"mean":0.0,"min":0,"p50":0,"p95":0,"max":0},)"
            R"("state_distribution":[{"key":"a","p_present":1.0,"values":[{"value":1,"probability":1.0}]}],)"
            R"("action_outcomes":[]})");
  // Even with no rollouts the underivable conditions are listed, as they follow from the goal
  // alone, and the action still gets an entry of zeros. The goal probability is 0.0, not null,
  // because a goal was given.
  const MonteCarloReport none = run(R"([{"id":"a","type":"tool_call","tool":"x","expected_effects":{"k":1}}])",
                                    config(0, 0, kDefaultMonteCarloSeed), {},
                                    R"({"kind":"all_of","conditions":[{"kind":"model_judge","id":"j"}]})");
  EXPECT_EQ(kiv::json::write(none),
            R"({"trials":0,"seed":910022485546699937,"p_goal_reached":0.0,"goal_underivable_conditions":["model_judge:j"],)"
            R"("p_all_effects_landed":0.0,"tool_calls":{"mean":0.0,"min":0,"p50":0,"p95":0,"max":0},)"
            R"("actions_executed":{"mean":0.0,"min":0,"p50":0,"p95":0,"max":0},"state_distribution":[],)"
            R"("action_outcomes":[{"action_id":"a","p_rejected":0.0,"p_failed":0.0,"p_effects_landed":0.0,"mean_blast_radius":0.0}]})");
  // The report reads back.
  EXPECT_EQ(kiv::json::read<MonteCarloReport>(kiv::json::write(none)), none);
}

// The work is trials x actions x attempts, where attempts are retries plus one, and may reach
// 100,000,000 but not pass it. 1000 x 100 x 1000 is exactly the limit and allowed; 1001 trials
// make 100,100,000 and are refused.
TEST(MonteCarlo, WorkLimit) {
  struct Case {
    const char* name;
    std::size_t actions;
    MonteCarloConfig cfg;
    bool refused;
  };
  // Used to push the factors so high that their plain product would not fit in 64 bits. A wrapped
  // product could look small and let the run through.
  const std::uint32_t max32 = std::numeric_limits<std::uint32_t>::max();
  const std::vector<Case> cases = {
      {"exactly at the limit", 100, config(1000, 999), false},
      {"one trial over", 100, config(1001, 999), true},
      {"defaults on 1,000 actions", 1000, MonteCarloConfig{}, false},
      {"no trials", 1'000'000, config(0, max32), false},
      {"an empty proposal counts as one action", 0, config(100'000'001), true},
      {"an empty proposal at the limit", 0, config(100'000'000), false},
      {"a huge retry count with few trials", 1, config(1, max32), true},
      {"every factor at its largest does not overflow", std::numeric_limits<std::size_t>::max(), config(max32, max32),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(monte_carlo_limit_error(c.actions, c.cfg).has_value(), c.refused);
  }
  EXPECT_EQ(*monte_carlo_limit_error(100, config(1001, 999)),
            "monte carlo run too large: 1001 trials x 100 action(s) x 1000 attempt(s) exceeds the limit of "
            "100000000 per call");
  // The attempt count saturates: 4294967295 retries plus one would wrap to 0 in 32 bits, so the
  // message shows 4294967295 attempts.
  EXPECT_EQ(*monte_carlo_limit_error(1, config(2, max32)),
            "monte carlo run too large: 2 trials x 1 action(s) x 4294967295 attempt(s) exceeds the limit of "
            "100000000 per call");
  // The simulator itself must refuse the run by throwing, with the same text as the check
  // function. Otherwise a rate of 0 would make it work through billions of failing attempts.
  try {
    (void)run(R"([{"id":"a","type":"tool_call","tool":"x"}])", config(1, max32), ToolSuccessRates{{"x", 0.0}});
    ADD_FAILURE() << "ran past the limit";
  } catch (const MonteCarloLimitError& e) {
    EXPECT_EQ(std::string(e.what()), *monte_carlo_limit_error(1, config(1, max32)));
  }
}

// Members may be left out, given by position in an array, or unknown. The misspelt "trails" is
// therefore ignored and the default of 1000 trials stays in force.
TEST(MonteCarloRecords, Config) {
  const MonteCarloConfig defaults{};
  EXPECT_EQ(defaults, (MonteCarloConfig{1000, 910022485546699937ULL, 0.5, 0}));
  EXPECT_EQ(kiv::json::read<MonteCarloConfig>("{}"), defaults);
  EXPECT_EQ(kiv::json::read<MonteCarloConfig>("[]"), defaults);
  EXPECT_EQ(kiv::json::read<MonteCarloConfig>("[250]"), (MonteCarloConfig{250, 910022485546699937ULL, 0.5, 0}));
  EXPECT_EQ(kiv::json::read<MonteCarloConfig>(R"({"trails":5})"), defaults);
  EXPECT_EQ(kiv::json::read<MonteCarloConfig>(R"({"default_success_rate":1})").default_success_rate, 1.0);
  // The largest 64-bit seed has to survive reading unchanged; passing it through a double would
  // round it.
  EXPECT_EQ(kiv::json::read<MonteCarloConfig>(R"({"seed":18446744073709551615})").seed,
            std::numeric_limits<std::uint64_t>::max());
  // Reading keeps an out-of-range rate as it stands; clamping happens only when the simulation
  // uses it.
  EXPECT_EQ(kiv::json::read<MonteCarloConfig>(R"({"trials":0,"default_success_rate":-3})"),
            (MonteCarloConfig{0, 910022485546699937ULL, -3.0, 0}));
  // Integer members refuse any number written as floating point, even a whole one such as 2.0 or
  // 1e3, and null does not stand for the default.
  expect_failures<MonteCarloConfig>({
      {"null", "invalid type: unit value, expected struct MonteCarloConfig"},
      {R"({"trials":10,"trials":20})", "duplicate field `trials`", true},
      {R"({"trials":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"trials":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"trials":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"retry_attempts":1e3})", "invalid type: floating point `1000.0`, expected u32"},
      {R"({"trials":null})", "invalid type: unit value, expected u32"},
      {"[1,2,3,4,5]", "trailing characters", true},
      {"{}x", "trailing characters", true},
  });
}

TEST(MonteCarloRecords, Maps) {
  // In a map the last of two equal keys wins, so "search" ends at 0.5, unlike a repeated record
  // member, which is an error. An integer is accepted where a rate is expected.
  EXPECT_EQ(kiv::json::read<ToolSuccessRates>(R"({"search":0.9,"search":0.5,"n":1})"),
            (ToolSuccessRates{{"n", 1.0}, {"search", 0.5}}));
  EXPECT_EQ(kiv::json::read<VersionsMap>(R"({"k":3})"), (VersionsMap{{"k", 3}}));
  EXPECT_EQ(kiv::testing::text_error<VersionsMap>(R"({"k":-1})"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(kiv::testing::text_error<ToolSuccessRates>(R"({"k":"high"})"),
            "invalid type: string \"high\", expected f64");
  // Unlike the records, a map has no array form.
  EXPECT_EQ(kiv::testing::text_error<StateMap>("[]"), "invalid type: sequence, expected a map");
}

}  // namespace
}  // namespace kiv::verify
