// Workflow records, the checkpoint listing and validation.
//
// - PausedRead / PausedWrite: a paused-run checkpoint of about 5 MB (a workflow of 1,400 stages
//   with nested loop and for-each bodies, 7,000 stage results with agent outputs and nested
//   outputs, a run state of 7,000 keys) through the record reader and writer, beside kiv::json's
//   generic parse and write of the same text; ratio = record time / value time.
// - ListSummaries: list_summaries over a directory of 1,000 small checkpoints (per checkpoint).
// - Validate/N: validate_workflow on a chain of N stages with branches, a loop and a proposal
//   every tenth stage; us_per_stage should stay flat from 1,000 to 10,000 stages (within 30%).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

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

void BM_Validate(benchmark::State& state) {
  const int stages = static_cast<int>(state.range(0));
  const Workflow w = chain(stages);
  using clock = std::chrono::steady_clock;
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    auto report = validate_workflow(w);
    seconds += std::chrono::duration<double>(clock::now() - t0).count();
    benchmark::DoNotOptimize(report);
  }
  state.counters["us_per_stage"] = seconds * 1e6 / static_cast<double>(state.iterations()) / stages;
}
BENCHMARK(BM_Validate)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace bench

BENCHMARK_MAIN();
