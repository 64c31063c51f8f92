// Adaptive routing and outcome tracking against plain references in the same run.
//
//   route/N     one routing decision (classification, filtering, breaker admission, scoring,
//               Thompson sampling, decision text) over a registry of N models (70 and 1000),
//               half of them with outcome profiles; ratio = route time / time to copy the
//               registry once (the snapshot the generate path takes for every request anyway)
//   tracker     one tracker update: open a trace and record its success; ratio = update time /
//               one lookup-and-increment in a string-keyed hash map
// Each *_vs_* benchmark times both sides in every iteration and reports the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <unordered_map>

#include "kiv/inference/registry/builtin_catalog.hpp"
#include "kiv/inference/routing/adaptive_router.hpp"

namespace bench {

using namespace kiv::inference;
using Clock = std::chrono::steady_clock;

UnifiedRegistry make_registry(std::size_t n, OutcomeTracker& tracker) {
  UnifiedRegistry registry;
  const std::vector<ModelSchema>& catalog = builtin_catalog();
  for (std::size_t i = 0; registry.size() < n; ++i) {
    ModelSchema m = catalog[i % catalog.size()];
    m.id = m.id + "#" + std::to_string(i);
    m.capabilities = {ModelCapability::generate, ModelCapability::code, ModelCapability::reasoning,
                      ModelCapability::tool_use};
    m.available = true;
    m.ready = true;
    if (i % 2 == 0) {
      const std::string trace = tracker.new_trace_id(m.id, TaskType::code, "bench");
      tracker.record_model_success(trace, 500 + i, 1000, 200, 0, 0);
    }
    registry.insert(std::move(m));
  }
  return registry;
}

void route_vs_snapshot(benchmark::State& state) {
  OutcomeTracker tracker;
  const UnifiedRegistry registry = make_registry(static_cast<std::size_t>(state.range(0)), tracker);
  RouterSettings settings;
  settings.local_memory_budget_mb = 64000;
  settings.min_observations = 5;
  settings.exploration_weight = 2.0;
  settings.complex_fallback_model = "Qwen3-8B";
  AdaptiveRouter router(settings, std::make_shared<SharedCircuitBreakers>(30, 3),
                        std::make_unique<SeededUniformSource>(1));
  const std::string prompt =
      "Please fix the failing test in the parser module and explain why the edge case with empty input broke.";
  RouteRequest request;
  request.prompt = prompt;
  request.registry = &registry;
  request.tracker = &tracker;
  request.prompt_tokens = 3000;
  request.max_output_tokens = 4096;
  request.needed_tokens = 7096;
  request.has_tools = true;
  double route_ns = 0, copy_ns = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    RoutingDecision d = router.route_request(request);
    benchmark::DoNotOptimize(d);
    const auto t1 = Clock::now();
    UnifiedRegistry copy = registry;
    benchmark::DoNotOptimize(copy);
    const auto t2 = Clock::now();
    route_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    copy_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["route_us"] = route_ns / 1000.0 / static_cast<double>(state.iterations());
  state.counters["decisions_per_s"] = 1e9 * static_cast<double>(state.iterations()) / route_ns;
  state.counters["ratio"] = route_ns / copy_ns;
}
BENCHMARK(route_vs_snapshot)->Arg(70)->Arg(1000)->Unit(benchmark::kMicrosecond);

void tracker_update_vs_map(benchmark::State& state) {
  OutcomeTracker tracker;
  std::unordered_map<std::string, std::uint64_t> counters;
  const std::string model = "anthropic/claude-sonnet";
  double update_ns = 0, map_ns = 0;
  std::uint64_t i = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::string trace = tracker.new_trace_id(model, TaskType::code, "Code task → model via ProfileBased");
    tracker.record_model_success(trace, 800 + (i & 63), 1200, 300, 0, 0);
    const auto t1 = Clock::now();
    counters[model] += 1;
    benchmark::DoNotOptimize(counters);
    const auto t2 = Clock::now();
    update_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    map_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    if (++i % 4096 == 0) {
      state.PauseTiming();
      tracker = OutcomeTracker();  // keep the pending map small, as the sweep does
      state.ResumeTiming();
    }
  }
  state.counters["update_ns"] = update_ns / static_cast<double>(state.iterations());
  state.counters["ratio"] = update_ns / map_ns;
}
BENCHMARK(tracker_update_vs_map);

}  // namespace bench

BENCHMARK_MAIN();
