// One agent turn's own costs in the multi-agent frame, beside references in the same run:
// - BM_NewAgentRuntime: the engine runtime every agent turn gets, against BM_RefNewRuntime (a
//   runtime with its own store, log and policies), so the figure shows what sharing costs;
// - BM_AdmitAndCharge: admission by the budget and charging of one output, against
//   BM_RefAtomicAdd (one atomic add per counter).
#include <benchmark/benchmark.h>

#include <atomic>

#include "kiv/engine/runtime.hpp"
#include "kiv/json/json.hpp"
#include "kiv/multi/shared.hpp"

namespace {

void BM_NewAgentRuntime(benchmark::State& state) {
  const kiv::multi::SharedInfra infra = kiv::multi::new_shared_infra();
  for (auto _ : state) benchmark::DoNotOptimize(kiv::multi::new_agent_runtime(infra));
}
BENCHMARK(BM_NewAgentRuntime);

void BM_RefNewRuntime(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kiv::engine::new_runtime());
}
BENCHMARK(BM_RefNewRuntime);

void BM_AdmitAndCharge(benchmark::State& state) {
  const kiv::multi::SharedInfra infra = kiv::multi::with_budget(
      kiv::multi::new_shared_infra(), kiv::json::read<kiv::multi::BudgetLimits>(R"({"max_total_tokens":1000000000000000000})"));
  kiv::multi::AgentOutput output;
  output.tokens = kiv::multi::TokenAccounting{10, 5, 0.001, std::nullopt};
  for (auto _ : state) {
    benchmark::DoNotOptimize(infra.admit_agent());
    kiv::multi::charge_usage(infra, output);
  }
}
BENCHMARK(BM_AdmitAndCharge);

void BM_RefAtomicAdd(benchmark::State& state) {
  std::atomic<std::uint64_t> a{0}, b{0}, c{0};
  std::atomic<std::uint32_t> d{0};
  for (auto _ : state) {
    d.fetch_add(1);
    a.fetch_add(10);
    b.fetch_add(5);
    c.fetch_add(1000);
  }
  benchmark::DoNotOptimize(a.load() + b.load() + c.load() + d.load());
}
BENCHMARK(BM_RefAtomicAdd);

}  // namespace

BENCHMARK_MAIN();
