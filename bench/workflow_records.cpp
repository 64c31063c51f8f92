// Workflow records, the checkpoint listing and validation.
//
// - PausedRead / PausedWrite: a paused-run checkpoint of about 5 MB (a workflow of 1,400 stages
//   with nested loop and for-each bodies, 7,000 stage results with agent outputs and nested
//   outputs, a run state of 7,000 keys) through the record reader and writer, beside kiv::json's
//   generic parse and write of the same text; ratio = record time / value time.
// - ListSummaries: list_summaries over a directory of 1,000 small checkpoints (per checkpoint).
// - Validate: validate_workflow on chains of 1,000 and 10,000 stages built the same way (a
//   condition on every edge, a loop and a proposal every tenth stage). Every iteration validates
//   10,000 stages of each size in turn: ten distinct 1,000-stage records, then one 10,000-stage
//   record, so both read the same amount of record memory (far more than the caches hold) under
//   the same machine load. us_per_stage_1k and _10k are medians over the iterations of the
//   thread's CPU time; the cost per stage should stay flat: ratio_10k_1k within 0.7..1.3.
//   warm_ratio compares the 10,000-stage record with one 1,000-stage record validated ten times
//   in a row, which stays in the core's cache after the first time: it shows what the memory
//   hierarchy alone adds.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"
#include "kiv/workflow/checkpoint.hpp"
#include "kiv/workflow/records.hpp"
#include "kiv/workflow/validate.hpp"

namespace bench {

using namespace kiv::workflow;
using kiv::json::Value;
namespace ir = kiv::ir;

PatternStep pattern(int i) {
  PatternStep p;
  p.pattern = kiv::multi::PatternKind::supervisor;
  p.task = "Review change set " + std::to_string(i) + " and report \"what broke\"\n";
  for (int a = 0; a < 3; ++a) {
    kiv::multi::AgentSpec agent;
    agent.name = "agent-" + std::to_string(a);
    agent.system_prompt = "You are reviewer " + std::to_string(a) + ". Cite file and line for every finding.";
    agent.tools = {"read_file", "search"};
    p.agents.push_back(std::move(agent));
  }
  p.config["max_rounds"] = Value(3);
  p.config["criteria"] = kiv::json::parse(R"(["correctness","tests","docs"])");
  return p;
}

ir::ActionProposal proposal(int i) {
  ir::ActionProposal p;
  p.id = "prop-" + std::to_string(i);
  p.source = "bench";
  ir::Action a;
  a.id = "a" + std::to_string(i);
  a.type = ir::ActionType::state_write;
  a.parameters["key"] = Value("k" + std::to_string(i));
  a.parameters["value"] = Value(i);
  a.expected_effects["k" + std::to_string(i)] = Value(i);
  p.actions.push_back(std::move(a));
  return p;
}

Workflow chain(int stages) {
  Workflow w;
  w.id = "w";
  w.name = "Chain";
  w.start = "s0";
  for (int i = 0; i < stages; ++i) {
    Stage s;
    s.id = "s" + std::to_string(i);
    s.name = "Stage " + std::to_string(i);
    if (i % 10 == 3) {
      s.step = ProposalStep{proposal(i)};
    } else if (i % 10 == 7) {
      LoopUntilStep loop;
      ForEachStep each;
      each.items_from = "items";
      each.body = StageStep(pattern(i));
      loop.body = StageStep(each);
      loop.max_iterations = 3;
      loop.until = {kiv::json::read<ir::Precondition>(R"({"key":"done","operator":"eq","value":true})")};
      s.step = std::move(loop);
    } else {
      s.step = pattern(i);
    }
    w.stages.push_back(std::move(s));
    if (i + 1 < stages) {
      Edge e;
      e.from = "s" + std::to_string(i);
      e.to = "s" + std::to_string(i + 1);
      e.conditions = {kiv::json::read<ir::Precondition>(R"({"key":"stage.s0.succeeded","operator":"eq","value":true})")};
      w.edges.push_back(std::move(e));
    }
  }
  return w;
}

PausedWorkflow make_paused() {
  PausedWorkflow p;
  p.run_id = "3f2a9c1e-7b4d-4c1a-9e0f-0123456789ab";
  p.workflow = chain(1400);
  p.paused_stage_id = "gate";
  p.prompt = "Approve the release?";
  p.fields = {kiv::json::read<ApprovalField>(R"({"name":"decision","field_type":"options","options":["yes","no"]})")};
  p.output_key = "approval";
  for (int i = 0; i < 7000; ++i) p.wf_state["stage.s" + std::to_string(i) + ".answer"] = Value("answer " + std::to_string(i));
  for (int i = 0; i < 7000; ++i) {
    StageResult r;
    r.stage_id = "s" + std::to_string(i);
    r.stage_name = "Stage " + std::to_string(i);
    r.duration_ms = 12.5 + i;
    output::Pattern out;
    out.final_answer = "Final answer for stage " + std::to_string(i) + " with a \"quoted\" note.";
    kiv::multi::AgentOutput agent;
    agent.name = "agent-0";
    agent.answer = out.final_answer;
    agent.turns = 2;
    agent.duration_ms = 100.25;
    out.outputs = {agent, agent};
    if (i % 4 == 0) {
      output::ForEach each;
      each.items = {"one", "two", R"({"k":1})"};
      each.outputs = {StageOutput(out), StageOutput(output::Dedup{10, 3}), StageOutput(output::Empty{})};
      r.output = StageOutput(output::Loop{2, true, {StageOutput(each)}});
    } else {
      r.output = StageOutput(out);
    }
    p.stage_results.push_back(std::move(r));
    p.completed_stage_ids.push_back("s" + std::to_string(i));
  }
  p.iterations = 7001;
  p.prior_duration_ms = 1234.5;
  p.created_at = kiv::json::parse_rfc3339("2024-05-01T12:00:00.125Z");
  return p;
}

const std::string& paused_text() {
  static const std::string text = kiv::json::write(make_paused());
  return text;
}

template <class Record, class Generic>
void ratio(benchmark::State& state, Record record, Generic generic) {
  using clock = std::chrono::steady_clock;
  double record_s = 0;
  double value_s = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    record();
    auto t1 = clock::now();
    generic();
    auto t2 = clock::now();
    record_s += std::chrono::duration<double>(t1 - t0).count();
    value_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = record_s / value_s;
}

void BM_PausedRead_vs_value(benchmark::State& state) {
  const std::string& text = paused_text();
  ratio(
      state, [&] { benchmark::DoNotOptimize(kiv::json::read<PausedWorkflow>(text)); },
      [&] { benchmark::DoNotOptimize(kiv::json::parse(text)); });
  state.counters["mbytes"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_PausedRead_vs_value)->Unit(benchmark::kMillisecond);

void BM_PausedWrite_vs_value(benchmark::State& state) {
  const PausedWorkflow paused = kiv::json::read<PausedWorkflow>(paused_text());
  const Value value = kiv::json::parse(paused_text());
  std::string a, b;
  ratio(
      state,
      [&] {
        a.clear();
        kiv::json::write(a, paused);
        benchmark::DoNotOptimize(a.data());
      },
      [&] {
        b.clear();
        kiv::json::write(b, value);
        benchmark::DoNotOptimize(b.data());
      });
}
BENCHMARK(BM_PausedWrite_vs_value)->Unit(benchmark::kMillisecond);

void BM_ListSummaries(benchmark::State& state) {
  char templ[] = "/tmp/kiv-bench-runs-XXXXXX";
  const std::filesystem::path dir = mkdtemp(templ);
  PausedWorkflow small;
  small.workflow = chain(3);
  small.paused_stage_id = "gate";
  small.prompt = "Approve?";
  small.output_key = "approval";
  small.created_at = kiv::json::parse_rfc3339("2024-05-01T12:00:00Z");
  for (int i = 0; i < 1000; ++i) {
    small.run_id = "run-" + std::to_string(i);
    std::ofstream(dir / (small.run_id + ".json")) << kiv::json::write(small);
  }
  for (auto _ : state) {
    auto listed = list_summaries(dir);
    benchmark::DoNotOptimize(listed);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ListSummaries)->Unit(benchmark::kMillisecond);

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_Validate(benchmark::State& state) {
  constexpr int kStages = 10000;
  std::vector<Workflow> small;
  for (int i = 0; i < kStages / 1000; ++i) small.push_back(chain(1000));
  const Workflow large = chain(kStages);
  std::vector<WorkflowValidationReport> reports;
  reports.reserve(kStages / 1000);

  // The thread's CPU time: on a shared machine, time spent preempted would swamp the figures.
  auto now_us = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
  };
  auto per_stage = [](double from, double to) { return (to - from) / kStages; };
  std::vector<double> small_us, large_us, warm_us;
  for (auto _ : state) {
    reports.clear();
    const double t0 = now_us();
    for (const Workflow& w : small) reports.push_back(validate_workflow(w));
    const double t1 = now_us();
    reports.clear();
    const double t2 = now_us();
    reports.push_back(validate_workflow(large));
    const double t3 = now_us();
    reports.clear();
    const double t4 = now_us();
    for (std::size_t i = 0; i < small.size(); ++i) reports.push_back(validate_workflow(small.front()));
    const double t5 = now_us();
    benchmark::DoNotOptimize(reports.data());
    small_us.push_back(per_stage(t0, t1));
    large_us.push_back(per_stage(t2, t3));
    warm_us.push_back(per_stage(t4, t5));
  }
  state.counters["us_per_stage_1k"] = median(small_us);
  state.counters["us_per_stage_10k"] = median(large_us);
  state.counters["ratio_10k_1k"] = median(large_us) / median(small_us);
  state.counters["warm_ratio"] = median(large_us) / median(warm_us);
}
BENCHMARK(BM_Validate)->MinTime(1.0)->Unit(benchmark::kMillisecond);

}  // namespace bench

BENCHMARK_MAIN();
