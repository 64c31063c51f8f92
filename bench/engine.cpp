// Proposal execution throughput: whole proposals of 1,000 actions through `proposal_run_entry`.
//
// - BM_Proposal1000StateWrites: 1,000 built-in state writes (distinct keys, one level run one
//   action at a time).
// - BM_Proposal1000ToolCalls / BM_Proposal1000ToolCallsConcurrent: 1,000 calls of a tool whose
//   executor answers at once; the first with the default failure behaviour (run one at a time),
//   the second with "skip" (one concurrent level of 1,000 futures).
// Reference in the same run: each tool-call iteration also makes the same 1,000 calls straight on
// the executor, in one coroutine on the same async runtime. The counters give actions per second
// of the engine, the direct cost per call, and the engine's overhead per action (engine time per
// action minus direct time per call).
//
// Each iteration uses a fresh runtime (built outside the timed part), so the state journal and
// the event log do not grow across iterations.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kiv/base/runtime.hpp"
#include "kiv/engine/execution/proposal_run.hpp"
#include "kiv/engine/runtime.hpp"
#include "kiv/engine/tool_executor.hpp"
#include "kiv/ir/plan.hpp"

namespace {

namespace engine = kiv::engine;
namespace ir = kiv::ir;
using kiv::json::Value;
using Clock = std::chrono::steady_clock;

constexpr int kActions = 1000;

kiv::base::AsyncRuntime& async_runtime() {
  static kiv::base::AsyncRuntime runtime(kiv::base::AsyncRuntimeOptions{.worker_threads = 2});
  return runtime;
}

class TrivialExecutor final : public engine::ToolExecutor {
 public:
  boost::asio::awaitable<engine::ToolOutcome> execute_tool(std::string_view,
                                                           const Value& parameters) override {
    co_return engine::ToolOutcome::success(parameters);
  }
};

ir::ActionProposal state_write_plan() {
  ir::ActionProposal plan;
  plan.id = "bench-writes";
  for (int i = 0; i < kActions; ++i) {
    ir::Action action;
    action.id = "w" + std::to_string(i);
    action.type = ir::ActionType::state_write;
    action.parameters = {{"key", Value("key-" + std::to_string(i))},
                         {"value", Value::object({{"n", i}})}};
    plan.actions.push_back(std::move(action));
  }
  return plan;
}

ir::ActionProposal tool_call_plan(ir::FailureBehavior behavior) {
  ir::ActionProposal plan;
  plan.id = "bench-tools";
  for (int i = 0; i < kActions; ++i) {
    ir::Action action;
    action.id = "t" + std::to_string(i);
    action.type = ir::ActionType::tool_call;
    action.tool = "echo";
    action.parameters = {{"n", Value(i)}};
    action.failure_behavior = behavior;
    plan.actions.push_back(std::move(action));
  }
  return plan;
}

std::shared_ptr<engine::Runtime> fresh_runtime(const std::shared_ptr<TrivialExecutor>& executor) {
  auto rt = engine::new_runtime();
  async_runtime().block_on(engine::with_tool_executor(*rt, executor));
  async_runtime().block_on(engine::register_tool(*rt, "echo"));
  return rt;
}

boost::asio::awaitable<void> call_directly(engine::ToolExecutor& executor,
                                           const ir::ActionProposal& plan) {
  for (const ir::Action& action : plan.actions) {
    const Value parameters(kiv::json::Object(action.parameters.begin(), action.parameters.end()));
    engine::ToolOutcome outcome = co_await executor.execute_tool(*action.tool, parameters);
    benchmark::DoNotOptimize(outcome);
  }
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_Proposal1000StateWrites(benchmark::State& state) {
  const ir::ActionProposal plan = state_write_plan();
  auto executor = std::make_shared<TrivialExecutor>();
  for (auto _ : state) {
    state.PauseTiming();
    auto rt = fresh_runtime(executor);
    state.ResumeTiming();
    ir::ProposalResult result = async_runtime().block_on(engine::proposal_run_entry(*rt, plan));
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    if (result.cost.actions_executed != kActions) state.SkipWithError("actions did not all run");
    rt.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kActions);
}
BENCHMARK(BM_Proposal1000StateWrites)->Unit(benchmark::kMillisecond)->UseRealTime();

void tool_calls(benchmark::State& state, ir::FailureBehavior behavior) {
  const ir::ActionProposal plan = tool_call_plan(behavior);
  auto executor = std::make_shared<TrivialExecutor>();
  double engine_seconds = 0.0;
  double direct_seconds = 0.0;
  for (auto _ : state) {
    auto rt = fresh_runtime(executor);

    auto start = Clock::now();
    ir::ProposalResult result = async_runtime().block_on(engine::proposal_run_entry(*rt, plan));
    const double engine_time = seconds_since(start);
    benchmark::DoNotOptimize(result);
    if (result.cost.tool_calls != kActions) state.SkipWithError("tool calls did not all succeed");

    start = Clock::now();
    async_runtime().block_on(call_directly(*executor, plan));
    direct_seconds += seconds_since(start);

    engine_seconds += engine_time;
    state.SetIterationTime(engine_time);
  }
  const double actions = static_cast<double>(state.iterations()) * kActions;
  state.SetItemsProcessed(state.iterations() * kActions);
  state.counters["direct_us_per_call"] = direct_seconds / actions * 1e6;
  state.counters["engine_us_per_action"] = engine_seconds / actions * 1e6;
  state.counters["overhead_us_per_action"] = (engine_seconds - direct_seconds) / actions * 1e6;
}

void BM_Proposal1000ToolCalls(benchmark::State& state) {
  tool_calls(state, ir::FailureBehavior::abort);
}
BENCHMARK(BM_Proposal1000ToolCalls)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_Proposal1000ToolCallsConcurrent(benchmark::State& state) {
  tool_calls(state, ir::FailureBehavior::skip);
}
BENCHMARK(BM_Proposal1000ToolCallsConcurrent)->Unit(benchmark::kMillisecond)->UseManualTime();

// ---- Scaling ------------------------------------------------------------------------------
//
// BM_Scaling/<shape>/<actions>: the engine's cost per action for plans of 10 to 10,000 actions of
// one shape, timed on the async runtime; it should stay flat as the plan grows.
//   shape 0  sequential: tool calls run one at a time (failure behaviour "abort")
//   shape 1  concurrent: tool calls in one level (failure behaviour "skip")
//   shape 2  chain: each tool call depends on the key the one before it writes
//   shape 3  same key: state writes, all of one key

ir::ActionProposal scaling_plan(int shape, int n) {
  ir::ActionProposal plan;
  plan.id = "bench-scaling";
  for (int i = 0; i < n; ++i) {
    ir::Action action;
    action.id = "a" + std::to_string(i);
    if (shape == 3) {
      action.type = ir::ActionType::state_write;
      action.parameters = {{"key", Value("same")}, {"value", Value(i)}};
    } else {
      action.type = ir::ActionType::tool_call;
      action.tool = "echo";
      action.parameters = {{"n", Value(i)}};
      action.failure_behavior = shape == 1 ? ir::FailureBehavior::skip : ir::FailureBehavior::abort;
      if (shape == 2) {
        action.expected_effects = {{"k" + std::to_string(i), Value(i)}};
        if (i > 0) action.state_dependencies = {"k" + std::to_string(i - 1)};
      }
    }
    plan.actions.push_back(std::move(action));
  }
  return plan;
}

// Runs `plan` on the async runtime and returns the result with the time the run took there
// (the caller's hand-over to the runtime, a fixed cost of the caller, is left out).
boost::asio::awaitable<std::pair<ir::ProposalResult, double>> timed_run(engine::Runtime& rt,
                                                                        const ir::ActionProposal& plan) {
  const auto start = Clock::now();
  ir::ProposalResult result = co_await engine::proposal_run_entry(rt, plan);
  co_return std::pair<ir::ProposalResult, double>(std::move(result), seconds_since(start));
}

void BM_Scaling(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  const ir::ActionProposal plan = scaling_plan(shape, n);
  auto executor = std::make_shared<TrivialExecutor>();
  double seconds = 0.0;
  for (auto _ : state) {
    auto rt = fresh_runtime(executor);
    auto [result, elapsed] = async_runtime().block_on(timed_run(*rt, plan));
    benchmark::DoNotOptimize(result);
    if (result.cost.actions_executed != static_cast<std::uint32_t>(n)) {
      state.SkipWithError("actions did not all run");
    }
    seconds += elapsed;
    state.SetIterationTime(elapsed);
  }
  state.counters["us_per_action"] = seconds / (static_cast<double>(state.iterations()) * n) * 1e6;
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Scaling)
    ->ArgNames({"shape", "actions"})
    ->ArgsProduct({{0, 1, 2, 3}, {10, 100, 1000, 10000}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
