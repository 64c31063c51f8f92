// Reading a codex run's output: the coding-agent stand-in (testing/stand-ins/coding-agent, linked
// as codex) prints 100,000 JSON item lines, read through `read_codex_output` (lines off the async
// workers, each parsed, tool items recorded, the sink fed), next to a plain capture of the same
// output with kiv-base's `run_process`, in the same run.
//
//   BM_CodexReader     stand-in -> OutputLines -> read_codex_output (with a sink)
//   BM_PlainPipeRead   stand-in -> run_process, stdout captured whole
//
// Counters: lines_per_s; the reader row also shows ratio = reader time / plain pipe time (the
// stand-in's own start and printing are in both).
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "kiv/base/process.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/external_agents/readers.hpp"
#include "kiv/json/value.hpp"
#include "kiv/testing/build_paths.hpp"

namespace {

using kiv::json::Value;
constexpr int kLines = 100'000;

// A directory holding the codex link and its script, made once.
std::string codex_stand_in() {
  static const std::string link = [] {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kiv-bench-codex-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink(kiv::testing::stand_ins_dir() + "/coding-agent", dir / "codex");
    Value lines = Value::array({});
    for (int i = 0; i < kLines; ++i) {
      Value item = i % 3 == 0
                       ? Value::object({{"type", "agent_message"}, {"text", "step " + std::to_string(i) + " done"}})
                       : Value::object({{"type", "command_call"}, {"id", "c" + std::to_string(i)},
                                        {"arguments", Value::object({{"cmd", "ls -la src/module"}, {"n", i}})}});
      lines.as_array().push_back(kiv::json::to_string(Value::object({{"type", "item.completed"}, {"item", item}})));
    }
    std::ofstream((dir / "codex.script.json").string()) << kiv::json::to_string(Value::object({{"run", Value::object({{"stdout", lines}})}}));
    return (dir / "codex").string();
  }();
  return link;
}

kiv::base::ProcessSpec spec() {
  kiv::base::ProcessSpec s;
  s.program = codex_stand_in();
  s.args = {"exec", "--json", "-"};
  s.stdin_mode = kiv::base::Stdio::null;
  return s;
}

double g_plain_seconds = 0;

void BM_PlainPipeRead(benchmark::State& state) {
  const auto s = spec();
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    kiv::base::ProcessResult r = kiv::base::run_process(s);
    benchmark::DoNotOptimize(r.stdout_data.size());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  g_plain_seconds = total / static_cast<double>(state.iterations());
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(kLines) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_CodexReader(benchmark::State& state) {
  namespace ea = kiv::external_agents;
  kiv::base::AsyncRuntime runtime(kiv::base::AsyncRuntimeOptions{.worker_threads = 2});
  const auto s = spec();
  std::atomic<std::size_t> events{0};
  ea::OnEvent sink = std::make_shared<const std::function<void(ea::StreamEvent)>>([&](ea::StreamEvent) { ++events; });
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto child = std::make_shared<kiv::base::Process>(kiv::base::Process::spawn(s));
    ea::StderrCollector collector = ea::spawn_stderr_collector(runtime, child);
    ea::RunOutcome outcome = runtime.block_on(ea::read_codex_output(ea::OutputLines(child, std::nullopt),
                                                                     std::move(collector), child, 0, sink));
    if (!outcome) {
      state.SkipWithError(outcome.error().message().c_str());
      return;
    }
    if (outcome->tool_calls == 0) state.SkipWithError("no tool calls read");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(kLines) * state.iterations(), benchmark::Counter::kIsRate);
  if (g_plain_seconds > 0) state.counters["ratio"] = total / static_cast<double>(state.iterations()) / g_plain_seconds;
}

BENCHMARK(BM_PlainPipeRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CodexReader)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
