// Running workflows.
//
// - Linear/N: a chain of N stages, each a proposal of one state write (max_iterations N);
//   us_per_stage should stay flat from 100 to 10,000 stages (within 30%). `ratio` is the time
//   per stage over that of PlainProposals, a loop of the same proposals through
//   proposal_run_entry on fresh agent runtimes over one SharedInfra: the walk's own cost.
// - Dedup: 1,000 new items against a store of 100,000 entries (load, filter, save under the
//   lock), beside AtomicWrite, a plain write_file_atomic of the same store's bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "kiv/base/file.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/engine/execution/proposal_run.hpp"
#include "kiv/json/json.hpp"
#include "kiv/workflow/dedup.hpp"
#include "kiv/workflow/run.hpp"

namespace bench {

using namespace kiv::workflow;
using kiv::json::Value;

// Built on the first call and then shared by the benchmarks here that drive a coroutine with
// block_on, so they all run on the same two worker threads.
kiv::base::AsyncRuntime& runtime() {
  static kiv::base::AsyncRuntime rt(kiv::base::AsyncRuntimeOptions{.worker_threads = 2});
  return rt;
}

// Doubled braces are fmt's escape for a literal brace; the single pairs take i three times. For i
// = 7 the action writes the value 7 under key "k7" in proposal "p7", so no two proposals of a
// chain write the same key.
kiv::ir::ActionProposal write_proposal(int i) {
  return kiv::json::read<kiv::ir::ActionProposal>(fmt::format(
      R"({{"id":"p{}","actions":[{{"id":"w","type":"state_write","parameters":{{"key":"k{}","value":{}}}}}]}})", i, i,
      i));
}

Workflow linear(int n) {
  Workflow wf;
  wf.id = wf.name = "linear";
  wf.start = "s0";
  // One iteration for each stage of the chain. An edge is added from the second stage on, so n
  // stages get n - 1 edges: n = 3 gives s0 to s1 and s1 to s2.
  wf.max_iterations = static_cast<std::uint32_t>(n);
  for (int i = 0; i < n; ++i) {
    Stage stage;
    stage.id = stage.name = fmt::format("s{}", i);
    stage.step = ProposalStep{write_proposal(i)};
    wf.stages.push_back(std::move(stage));
    if (i > 0) {
      Edge edge;
      edge.from = fmt::format("s{}", i - 1);
      edge.to = fmt::format("s{}", i);
      wf.edges.push_back(std::move(edge));
    }
  }
  return wf;
}

// The proposals are parsed before the clock starts, so only making the agent runtimes and running
// the proposals is timed. n must be positive, as the result is divided by it.
double plain_seconds_per_proposal(int n) {
  const auto infra = kiv::multi::new_shared_infra();
  std::vector<kiv::ir::ActionProposal> proposals;
  for (int i = 0; i < n; ++i) proposals.push_back(write_proposal(i));
  const auto start = std::chrono::steady_clock::now();
  // The coroutine reaches proposals and infra through the lambda's captures, and the lambda is a
  // temporary of this statement. That holds because block_on waits for the end; a coroutine left
  // running past the statement would read dead captures.
  runtime().block_on([&]() -> boost::asio::awaitable<void> {
    for (const auto& proposal : proposals) {
      const auto rt = kiv::multi::new_agent_runtime(infra);
      auto result = co_await kiv::engine::proposal_run_entry(*rt, proposal);
      benchmark::DoNotOptimize(result);
    }
  }());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
}

void BM_Linear(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Workflow wf = linear(n);
  double total = 0;
  for (auto _ : state) {
    // A new engine for each iteration, made before the local clock starts, so the counters leave
    // its construction out.
    const WorkflowEngine engine = new_workflow_engine();
    const auto start = std::chrono::steady_clock::now();
    auto outcome = runtime().block_on(execute_workflow(engine, wf, WorkflowState{}));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Leaving here sets no counters, so a run that stopped early is not reported as a fast one.
    if (!outcome) {
      state.SkipWithError(("run failed: " + outcome.error().text()).c_str());
      return;
    }
  }
  // Seconds per stage: a total of 0.05 s over one iteration of 1,000 stages is 0.00005, reported
  // as 50 us.
  const double per_stage = total / static_cast<double>(state.iterations()) / n;
  state.counters["us_per_stage"] = per_stage * 1e6;
  // The baseline runs after the measured loop and with the same n, so both sides of the ratio
  // cover equally many proposals.
  state.counters["ratio"] = per_stage / plain_seconds_per_proposal(n);
}
// Iterations(1) fixes the count, so the library does not repeat the walk to fill its minimum time.
BENCHMARK(BM_Linear)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The process id keeps two runs at the same time out of each other's files. Calling this again is
// harmless, since create_directories accepts a directory that exists.
std::filesystem::path bench_dir() {
  const auto dir = std::filesystem::temp_directory_path() / ("kiv-bench-dedup-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// The entries hash the numbers 0 to 99,999, while the items BM_Dedup looks up are strings.
SeenSet big_store() {
  SeenSet set;
  for (int i = 0; i < 100000; ++i) set.hashes.emplace(item_hash(Value(i), {}), "2025-01-01T00:00:00+00:00");
  return set;
}

void BM_Dedup(benchmark::State& state) {
  const auto path = bench_dir() / "store.json";
  const std::string text = seen_set_text(big_store());
  std::vector<Value> items;
  for (int i = 0; i < 1000; ++i) items.emplace_back(fmt::format("new-{}", i));
  for (auto _ : state) {
    state.PauseTiming();
    // Puts the original store back, untimed: the call below saves the new items, so without this
    // the second iteration would find all 1,000 already seen.
    kiv::base::write_file_atomic(path, text);
    state.ResumeTiming();
    auto unseen = runtime().block_on(filter_unseen(path, items, {}, kiv::json::now(), std::nullopt, FilterOptions{}));
    benchmark::DoNotOptimize(unseen);
  }
}
BENCHMARK(BM_Dedup)->Unit(benchmark::kMillisecond);

void BM_AtomicWrite(benchmark::State& state) {
  const auto path = bench_dir() / "plain.json";
  const std::string text = seen_set_text(big_store());
  for (auto _ : state) kiv::base::write_file_atomic(path, text);
}
BENCHMARK(BM_AtomicWrite)->Unit(benchmark::kMillisecond);

}  // namespace bench

// A main of its own, so that the scratch directory can go once the benchmarks have finished.
// Unknown arguments return before that directory is made, and a failed removal leaves the exit
// code at 0.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(bench::bench_dir(), ignored);
  return 0;
}
