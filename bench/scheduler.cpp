// The task scheduler next to plain references, same run.
//
//   list_tasks   1,000 task files of 1,000 executions each through list_tasks, next to reading
//                and parsing the same files as generic JSON values
//   save_task    one task written into a directory of 1,000 task files through save_task, next to
//                write_file_atomic of the same bytes
//   file_hash    the content hash of a 1 GB file, next to reading it in 1 MiB blocks
//   graph        analyze_schedule_graph of 10,000 and 100,000 units with 10 edges each, next to a
//                plain Kahn topological sort; also µs per edge (flat from one size to the other)
// Each benchmark times both sides in every iteration and reports ratio = ours / reference.
#include <benchmark/benchmark.h>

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
#include "kiv/json/value.hpp"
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
