// The task scheduler next to plain references, same run.
//
//   list_tasks   1,000 task files of 1,000 executions each through list_tasks, next to reading
//                and parsing the same files as generic JSON values
//   save_task    one task written into a directory of 1,000 task files through save_task, next to
//                write_file_atomic of the same bytes
//   file_hash    the content hash of a 1 GB file, next to reading it in 1 MiB blocks
//   graph        analyze_schedule_graph of 10,000 and 100,000 units with 10 edges each, next to a
//                plain Kahn topological sort; also µs per edge (flat from one size to the other)
//   next_fire    next_cron_match from 2,000 instants for dense and sparse expressions, next to
//                Debian's python3-croniter (get_next from the same instants, timed in a child
//                python3 of the same run, best of 5 rounds); µs per call of both and how many of
//                the answers differ (TZ as the run has it; compare with /etc/localtime at UTC)
// Each benchmark times both sides in every iteration and reports ratio = ours / reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "kiv/base/file.hpp"
#include "kiv/base/process.hpp"
#include "kiv/json/value.hpp"
#include "kiv/scheduler/cron.hpp"
#include "kiv/scheduler/executor.hpp"
#include "kiv/scheduler/graph_analysis.hpp"
#include "kiv/scheduler/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace sch = kiv::scheduler;

template <class Ours, class Reference>
void ratio(benchmark::State& state, Ours ours, Reference reference) {
  using clock = std::chrono::steady_clock;
  double ours_s = 0;
  double reference_s = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    ours();
    const auto t1 = clock::now();
    reference();
    const auto t2 = clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    reference_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = ours_s / reference_s;
}

// Every scratch directory of one run lives under this one, removed when the run ends.
fs::path scratch_root() {
  return fs::temp_directory_path() / ("kiv-bench-scheduler-" + std::to_string(::getpid()));
}

fs::path scratch(const char* name) {
  const fs::path dir = scratch_root() / name;
  fs::create_directories(dir);
  return dir;
}

sch::Task sample_task(int i, int executions) {
  sch::Task task = sch::with_trigger(sch::new_task("task " + std::to_string(i), "consolidate the notes"),
                                     sch::TaskTrigger::interval, "1h");
  for (int e = 0; e < executions; ++e) {
    sch::TaskExecution run;
    run.execution_id = task.id + ":int:" + std::to_string(e);
    run.started_at = task.created_at;
    run.finished_at = task.created_at;
    run.status = sch::TaskStatus::completed;
    run.answer = "done";
    run.duration_ms = 12.5;
    task.executions.push_back(std::move(run));
  }
  return task;
}

void BM_ListTasks_vs_GenericJson(benchmark::State& state) {
  static const fs::path dir = [] {
    const fs::path d = scratch("list");
    const sch::TaskStore store = sch::new_task_store(d);
    for (int i = 0; i < 1000; ++i) (void)sch::save_task(store, sample_task(i, 1000));
    return d;
  }();
  const sch::TaskStore store = sch::new_task_store(dir);
  ratio(
      state, [&] { benchmark::DoNotOptimize(sch::list_tasks(store)); },
      [&] {
        std::vector<kiv::json::Value> values;
        for (const auto& entry : fs::directory_iterator(dir)) values.push_back(kiv::json::parse(kiv::base::read_file(entry.path())));
        benchmark::DoNotOptimize(values);
      });
}
BENCHMARK(BM_ListTasks_vs_GenericJson)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_SaveTask_vs_AtomicWrite(benchmark::State& state) {
  static const fs::path dir = [] {
    const fs::path d = scratch("save");
    const sch::TaskStore store = sch::new_task_store(d);
    for (int i = 0; i < 1000; ++i) (void)sch::save_task(store, sample_task(i, 10));
    return d;
  }();
  const sch::TaskStore store = sch::new_task_store(dir);
  const sch::Task task = sample_task(-1, 10);
  const std::string bytes = kiv::json::write_pretty(task);
  ratio(
      state, [&] { benchmark::DoNotOptimize(sch::save_task(store, task)); },
      [&] { kiv::base::write_file_atomic(dir / "reference.json", bytes); });
}
BENCHMARK(BM_SaveTask_vs_AtomicWrite)->Unit(benchmark::kMicrosecond);

void BM_FileHash_vs_PlainRead(benchmark::State& state) {
  static const fs::path file = [] {
    const fs::path f = scratch("hash") / "big";
    std::ofstream out(f, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::mt19937_64 rng(7);
    for (char& c : block) c = static_cast<char>(rng());
    for (int i = 0; i < 1024; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    return f;
  }();
  ratio(
      state, [&] { benchmark::DoNotOptimize(sch::file_content_hash(file)); },
      [&] {
        std::ifstream in(file, std::ios::binary);
        std::vector<char> buffer(1 << 20);
        std::size_t total = 0;
        while (in) {
          in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
          total += static_cast<std::size_t>(in.gcount());
        }
        benchmark::DoNotOptimize(total);
      });
}
BENCHMARK(BM_FileHash_vs_PlainRead)->Unit(benchmark::kMillisecond)->Iterations(3);

sch::ScheduleGraph layered_graph(std::size_t units) {
  sch::ScheduleGraph graph;
  std::mt19937_64 rng(11);
  graph.units.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    sch::ScheduleUnit unit{"u" + std::to_string(i), 1 + rng() % 100, {}};
    // Ten edges to earlier units: acyclic.
    for (int e = 0; e < 10 && i > 0; ++e) unit.depends_on.push_back("u" + std::to_string(rng() % i));
    graph.units.push_back(std::move(unit));
  }
  return graph;
}

// Kahn's method over integer ids, the graph read from the same records.
std::size_t plain_topological_sort(const sch::ScheduleGraph& graph) {
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < graph.units.size(); ++i) index.emplace(graph.units[i].id, i);
  std::vector<std::vector<std::size_t>> out(graph.units.size());
  std::vector<std::size_t> degree(graph.units.size());
  for (std::size_t i = 0; i < graph.units.size(); ++i) {
    for (const std::string& dep : graph.units[i].depends_on) {
      out[index.at(dep)].push_back(i);
      ++degree[i];
    }
  }
  std::deque<std::size_t> queue;
  for (std::size_t i = 0; i < degree.size(); ++i) {
    if (degree[i] == 0) queue.push_back(i);
  }
  std::size_t done = 0;
  while (!queue.empty()) {
    const std::size_t at = queue.front();
    queue.pop_front();
    ++done;
    for (std::size_t next : out[at]) {
      if (--degree[next] == 0) queue.push_back(next);
    }
  }
  return done;
}

void BM_GraphAnalysis_vs_TopologicalSort(benchmark::State& state) {
  const sch::ScheduleGraph graph = layered_graph(static_cast<std::size_t>(state.range(0)));
  std::size_t edges = 0;
  for (const auto& unit : graph.units) edges += unit.depends_on.size();
  using clock = std::chrono::steady_clock;
  double ours_s = 0;
  double reference_s = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    benchmark::DoNotOptimize(sch::analyze_schedule_graph(graph));
    const auto t1 = clock::now();
    benchmark::DoNotOptimize(plain_topological_sort(graph));
    const auto t2 = clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    reference_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = ours_s / reference_s;
  state.counters["us_per_edge"] = ours_s * 1e6 / static_cast<double>(state.iterations()) / static_cast<double>(edges);
}
BENCHMARK(BM_GraphAnalysis_vs_TopologicalSort)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

constexpr const char* kCronExpressions[] = {
    "*/5 * * * *",  // dense
    "0 9 * * 1-5",  // working days
    "0 0 1 * *",    // monthly
    "0 0 1 1 *",    // yearly
    "0 0 29 2 *",   // leap day
    "30 4 13 * 5",  // the 13th or a Friday
    "0 12 * 6 0",   // Sundays in June
    "0 0 31 * *",   // months with 31 days
};

// Times croniter's get_next from each instant (seconds, one a line after the expression);
// prints the best µs per call of 5 rounds, then every answer.
constexpr const char* kCroniterScript = R"(
import sys, time
from croniter import croniter
lines = sys.stdin.read().split('\n')
expression = lines[0]
starts = [float(x) for x in lines[1:] if x]
it = croniter(expression, starts[0])
best = None
for _ in range(5):
    t0 = time.perf_counter()
    for s in starts:
        it.get_next(float, start_time=s)
    took = (time.perf_counter() - t0) / len(starts)
    best = took if best is None else min(best, took)
print(best * 1e6)
for s in starts:
    print(int(it.get_next(float, start_time=s)))
)";

void BM_NextFire_vs_Croniter(benchmark::State& state) {
  const char* expression = kCronExpressions[state.range(0)];
  state.SetLabel(expression);
  const auto compiled = sch::compile_cron(expression);
  if (!compiled) {
    state.SkipWithError(("compile_cron: " + compiled.error().text()).c_str());
    return;
  }
  const sch::CronMatcher& matcher = *compiled;
  std::vector<std::int64_t> starts;
  std::mt19937_64 rng(13);
  for (int i = 0; i < 2000; ++i) starts.push_back(1735689600 + static_cast<std::int64_t>(rng() % (5ull * 365 * 86400)));
  kiv::base::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  spec.args = {"-c", kCroniterScript};
  spec.stdin_data = expression;
  for (const std::int64_t s : starts) *spec.stdin_data += "\n" + std::to_string(s);
  const kiv::base::ProcessResult reference = kiv::base::run_process(spec);
  if (reference.exit_code != 0) {
    state.SkipWithError(("croniter: " + reference.stderr_data).c_str());
    return;
  }
  std::vector<std::int64_t> answers;
  std::size_t at = 0;
  double reference_us = 0;
  for (std::size_t line = 0; at < reference.stdout_data.size(); ++line) {
    const std::size_t end = reference.stdout_data.find('\n', at);
    const std::string text = reference.stdout_data.substr(at, end - at);
    if (line == 0) {
      reference_us = std::stod(text);
    } else {
      answers.push_back(std::stoll(text));
    }
    at = end == std::string::npos ? reference.stdout_data.size() : end + 1;
  }
  using clock = std::chrono::steady_clock;
  double best_us = 1e300;
  std::size_t differ = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    for (const std::int64_t s : starts) {
      benchmark::DoNotOptimize(sch::next_cron_match(matcher, std::chrono::system_clock::time_point(std::chrono::seconds(s))));
    }
    const double took = std::chrono::duration<double, std::micro>(clock::now() - t0).count() / static_cast<double>(starts.size());
    best_us = std::min(best_us, took);
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const auto next = sch::next_cron_match(matcher, std::chrono::system_clock::time_point(std::chrono::seconds(starts[i])));
    const std::int64_t ours = next ? std::chrono::duration_cast<std::chrono::seconds>(next->time_since_epoch()).count() : -1;
    if (i >= answers.size() || ours != answers[i]) ++differ;
  }
  state.counters["us_per_call"] = best_us;
  state.counters["croniter_us"] = reference_us;
  state.counters["ratio"] = best_us / reference_us;
  state.counters["differ"] = static_cast<double>(differ);
}
BENCHMARK(BM_NextFire_vs_Croniter)->DenseRange(0, 7)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(scratch_root(), ignored);
  return 0;
}
