// Plan verification costs.
//
// - BM_Verify/50, BM_Verify/1000: static verification (with tool schemas) of a plan of 50 or
//   1,000 actions: tool calls with parameters checked against schemas, state writes, reads
//   depending on earlier writes, preconditions and some undeclared write conflicts. Time per
//   iteration is the time per plan (microseconds). Reference in the same run: BM_CopyPlan copies
//   the same proposal, so "verify costs N copies of the plan" stays comparable across machines.
// - BM_MonteCarlo: 10,000 rollouts of a 20-action plan (10 tool calls at success rate 0.7 with
//   two retries, writes, reads and preconditions that never fail). Counters: rollouts per second,
//   and the same figure for a plain loop over exactly the same SplitMix64 draws (one draw per
//   attempt until a success, as the rollouts draw them), timed in the same iteration; the ratio
//   is the cost of one rollout over its bare draws.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "kiv/ir/plan.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/verify/montecarlo.hpp"
#include "kiv/verify/static_verify.hpp"

namespace {

namespace ir = kiv::ir;
namespace verify = kiv::verify;
using kiv::json::Value;
using Clock = std::chrono::steady_clock;

ir::Action tool_call(int i) {
  ir::Action a{.id = "t" + std::to_string(i), .type = ir::ActionType::tool_call};
  a.tool = "tool" + std::to_string(i % 7);
  a.parameters["query"] = "q" + std::to_string(i);
  a.parameters["limit"] = i % 10;
  a.expected_effects["out" + std::to_string(i)] = i;
  return a;
}

ir::Action state_write(int i, const std::string& key) {
  ir::Action a{.id = "w" + std::to_string(i), .type = ir::ActionType::state_write};
  a.parameters["key"] = key;
  a.parameters["value"] = Value::object({{"n", i}, {"tag", "v"}});
  return a;
}

ir::Action state_read(int i, const std::string& key) {
  ir::Action a{.id = "r" + std::to_string(i), .type = ir::ActionType::state_read};
  a.parameters["key"] = key;
  a.state_dependencies.push_back(key);
  a.preconditions.push_back(ir::Precondition{.key = key, .op = "exists"});
  return a;
}

// Groups of four actions: a tool call, a write, a read of that write, and a second write of a
// shared key (every fifth group) that makes undeclared write conflicts.
ir::ActionProposal mixed_plan(int actions) {
  ir::ActionProposal p{.id = "bench", .source = "bench"};
  for (int i = 0; p.actions.size() < static_cast<std::size_t>(actions); ++i) {
    const std::string key = "k" + std::to_string(i);
    p.actions.push_back(tool_call(i));
    p.actions.push_back(state_write(i, key));
    p.actions.push_back(state_read(i, key));
    p.actions.push_back(state_write(1000000 + i, i % 5 == 0 ? "shared" : key + "b"));
  }
  p.actions.resize(static_cast<std::size_t>(actions));
  return p;
}

verify::ToolSchemas schemas() {
  std::vector<ir::ToolSchema> list;
  for (int i = 0; i < 7; ++i) {
    ir::ToolSchema s = ir::tool_schema_named("tool" + std::to_string(i));
    s.parameters = kiv::json::parse(
        R"({"type":"object","required":["query"],"properties":{"query":{"type":"string"},"limit":{"type":"integer"}}})");
    list.push_back(std::move(s));
  }
  return verify::schemas_by_name(std::move(list));
}

void BM_Verify(benchmark::State& state) {
  const ir::ActionProposal plan = mixed_plan(static_cast<int>(state.range(0)));
  const verify::ToolSchemas tools = schemas();
  const verify::StateMap initial{{"seed", Value(1)}};
  for (auto _ : state) {
    verify::VerificationResult result = verify::verify_with_schemas(plan, &initial, tools, 100);
    benchmark::DoNotOptimize(result);
  }
  state.counters["actions"] = static_cast<double>(plan.actions.size());
}
BENCHMARK(BM_Verify)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_CopyPlan(benchmark::State& state) {
  const ir::ActionProposal plan = mixed_plan(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ir::ActionProposal copy = plan;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyPlan)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);

constexpr std::uint32_t kTrials = 10000;
constexpr std::uint32_t kRetries = 2;
constexpr double kRate = 0.7;

// 20 actions: five groups of a tool call, a write, a read of the write and a second tool call.
// No action depends on a tool call, so every tool call draws in every rollout.
ir::ActionProposal rollout_plan() {
  ir::ActionProposal p{.id = "mc", .source = "bench"};
  for (int i = 0; i < 5; ++i) {
    const std::string key = "k" + std::to_string(i);
    p.actions.push_back(tool_call(2 * i));
    p.actions.push_back(state_write(i, key));
    p.actions.push_back(state_read(i, key));
    p.actions.push_back(tool_call(2 * i + 1));
  }
  return p;
}

// The draws of the rollouts, alone: per rollout and tool call, draws until one is below the rate.
std::uint64_t plain_draw_loop(std::uint64_t seed, int tool_calls) {
  verify::SplitMix64 rng(seed);
  std::uint64_t landed = 0;
  for (std::uint32_t t = 0; t < kTrials; ++t) {
    for (int c = 0; c < tool_calls; ++c) {
      for (std::uint32_t attempt = 0; attempt <= kRetries; ++attempt) {
        if (rng.next_unit() < kRate) {
          ++landed;
          break;
        }
      }
    }
  }
  return landed;
}

void BM_MonteCarlo(benchmark::State& state) {
  const ir::ActionProposal plan = rollout_plan();
  verify::ToolSuccessRates rates;
  for (int i = 0; i < 7; ++i) rates["tool" + std::to_string(i)] = kRate;
  const verify::MonteCarloConfig config{.trials = kTrials, .seed = 42, .default_success_rate = 0.5,
                                        .retry_attempts = kRetries};
  double plain_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto start = Clock::now();
    benchmark::DoNotOptimize(plain_draw_loop(config.seed, 10));
    plain_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    state.ResumeTiming();
    verify::MonteCarloReport report = verify::simulate_monte_carlo(plan, nullptr, rates, nullptr, config);
    benchmark::DoNotOptimize(report);
  }
  const double rollouts = static_cast<double>(state.iterations()) * kTrials;
  state.counters["rollouts_per_s"] = benchmark::Counter(rollouts, benchmark::Counter::kIsRate);
  state.counters["plain_draws_rollouts_per_s"] = rollouts / plain_seconds;
}
BENCHMARK(BM_MonteCarlo)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
