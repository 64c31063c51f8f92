// Costs of the verification gates, on plans of 50 and 1,000 actions.
//
// Each BM_<gate>/N runs one gate end to end (check, then gate decision where there is one) on a
// plan of N actions; time per iteration is the time per plan. The plans chain their actions
// through state keys in runs of eight, so ancestor sets and dependency paths are not trivial.
// Reference in the same run: BM_CopyPlan/N copies the same proposal. Expected growth from 50 to
// 1,000 actions (x20): about x20 for the linear gates (intent, workflow graph, world-model
// simulation and scoring), up to x400 for the pairwise ones (transaction pairs, forbidden
// sequences over ancestor sets).
// BM_Concurrency/200 analyses (anomalies and serializability) and gates 200 operations of 20
// agents with overlapping windows; BM_Concurrency/50 is there to show its quadratic growth.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kiv/ir/plan.hpp"
#include "kiv/json/value.hpp"
#include "kiv/verify/concurrency.hpp"
#include "kiv/verify/cwm.hpp"
#include "kiv/verify/dag.hpp"
#include "kiv/verify/infoflow.hpp"
#include "kiv/verify/intent.hpp"
#include "kiv/verify/transaction.hpp"

namespace {

namespace ir = kiv::ir;
namespace verify = kiv::verify;
using kiv::json::Value;

// Runs of eight actions: a fetch (untrusted every third run), six steps each reading the key of
// the one before and writing its own, and a sink that reads the last key and a shared key.
ir::ActionProposal gate_plan(int actions) {
  ir::ActionProposal p{.id = "bench", .source = "bench"};
  const char* tools[] = {"fetch", "vault", "summarise", "scrub", "store", "mail", "post"};
  for (int i = 0; p.actions.size() < static_cast<std::size_t>(actions); ++i) {
    const int run = i / 8;
    const int step = i % 8;
    ir::Action a{.id = "a" + std::to_string(i), .type = ir::ActionType::tool_call};
    const std::string key = "k" + std::to_string(i);
    if (step == 0) {
      a.tool = run % 3 == 0 ? "fetch" : "vault";
    } else {
      a.tool = tools[(i + run) % 7];
      a.state_dependencies.push_back("k" + std::to_string(i - 1));
    }
    if (step == 7) {
      a.read_set.push_back("shared");
      a.write_set.push_back("shared");
    }
    a.expected_effects[key] = i;
    a.assumptions.push_back(ir::StateAssumption{.key = key, .expected_value = Value(i), .read_version = 1});
    a.metadata["capabilities"] = Value::array({Value(step == 5 ? "admin" : "read")});
    p.actions.push_back(std::move(a));
  }
  return p;
}

verify::ToolLabelsMap labels() {
  verify::ToolLabelsMap map;
  map["fetch"] = {.capability = "read_web", .trust = verify::Trust::untrusted};
  map["vault"] = {.capability = "read_secret", .confidentiality = verify::Confidentiality::secret};
  map["scrub"] = {.capability = "sanitize", .declassifier = true};
  map["mail"] = {.capability = "send", .sink = true};
  map["post"] = {.capability = "send", .sink = true};
  return map;
}

void BM_CopyPlan(benchmark::State& state) {
  const ir::ActionProposal plan = gate_plan(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ir::ActionProposal copy = plan;
    benchmark::DoNotOptimize(copy);
  }
}

void BM_Intent(benchmark::State& state) {
  const ir::ActionProposal plan = gate_plan(static_cast<int>(state.range(0)));
  verify::IntentSpec intent{.allowed_tools = {"vault", "summarise", "scrub", "store"},
                            .allowed_resources = {"k1", "k2", "k3"},
                            .forbidden_capabilities = {"admin"}};
  for (auto _ : state) {
    const auto actions = verify::derive_intent_actions(plan.actions, {"fetch"}, {});
    const verify::IntentReport report = verify::evaluate_intent(intent, actions);
    benchmark::DoNotOptimize(verify::intent_gate(report, {}));
  }
}

void BM_InformationFlow(benchmark::State& state) {
  const ir::ActionProposal plan = gate_plan(static_cast<int>(state.range(0)));
  const verify::ToolLabelsMap map = labels();
  const verify::FlowPolicy policy{.forbidden_sequences = {{"read_secret", "send"}, {"read_web", "send"}}};
  for (auto _ : state) {
    const verify::FlowReport report = verify::check_information_flow(plan, map, policy);
    benchmark::DoNotOptimize(verify::flow_gate(report, {}));
  }
}

void BM_Transaction(benchmark::State& state) {
  const ir::ActionProposal plan = gate_plan(static_cast<int>(state.range(0)));
  verify::VersionsMap versions;
  verify::StateMap values;
  for (std::size_t i = 0; i < plan.actions.size(); ++i) {
    versions["k" + std::to_string(i)] = i % 2;
    values["k" + std::to_string(i)] = static_cast<int>(i);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(verify::check_transaction_conflicts(plan, versions, &values));
  }
}

// N stages in a ladder with a back edge every tenth stage and a trap every 25th.
verify::WorkflowGraph ladder(int stages) {
  verify::WorkflowGraph g{.entry = "s0", .terminals = {"s" + std::to_string(stages - 1)}};
  for (int i = 0; i < stages; ++i) g.stages.push_back("s" + std::to_string(i));
  for (int i = 0; i + 1 < stages; ++i) {
    g.edges.push_back({"s" + std::to_string(i), "s" + std::to_string(i + 1), std::nullopt});
    if (i % 10 == 9) g.edges.push_back({"s" + std::to_string(i), "s" + std::to_string(i - 5), std::nullopt});
    if (i % 25 == 24) g.edges.push_back({"s" + std::to_string(i - 20), "trap" + std::to_string(i), std::nullopt});
  }
  for (int i = 24; i < stages; i += 25) g.stages.push_back("trap" + std::to_string(i));
  return g;
}

void BM_WorkflowGraph(benchmark::State& state) {
  const verify::WorkflowGraph graph = ladder(static_cast<int>(state.range(0)));
  const std::vector<verify::TemporalPolicy> policies = {
      verify::temporal::Precedes{"s3", graph.terminals[0], std::nullopt},
      verify::temporal::Precedes{"s1", "s2", std::nullopt}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(verify::verify_workflow_graph(graph));
    benchmark::DoNotOptimize(verify::check_workflow_policies(graph, policies));
  }
}

void BM_WorldModel(benchmark::State& state) {
  const ir::ActionProposal plan = gate_plan(static_cast<int>(state.range(0)));
  verify::PredictedEffects predictions;
  std::vector<verify::Transition> transitions;
  std::vector<verify::Prediction> guesses;
  for (std::size_t i = 0; i < plan.actions.size(); ++i) {
    const std::string key = "k" + std::to_string(i);
    predictions[plan.actions[i].id] = {.effects = {{key, Value(static_cast<int>(i))}}, .accuracy = i % 2 ? 0.95 : 0.5};
    transitions.push_back({{{key, Value(0)}}, Value(plan.actions[i].id), {{key, Value(static_cast<int>(i))}}});
    guesses.push_back(verify::StateMap{{key, Value(static_cast<double>(i))}});
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        verify::simulate_with_effect_oracle(plan, nullptr, verify::gated_prediction_effects(predictions, 0.9)));
    benchmark::DoNotOptimize(verify::score_world_model(transitions, guesses));
  }
}

// 20 agents; each operation reads two keys and writes one of 40, consults and sometimes
// changes a tool, depends on its agent's previous operation, and overlaps its neighbours.
std::vector<verify::AgentOp> schedule(int ops) {
  std::vector<verify::AgentOp> out;
  for (int i = 0; i < ops; ++i) {
    verify::AgentOp op{.id = "op" + std::to_string(i), .agent = "agent" + std::to_string(i % 20)};
    op.read_set = {"k" + std::to_string(i % 40), "k" + std::to_string((i * 7) % 40)};
    op.write_set = {"k" + std::to_string((i * 3) % 40)};
    op.tools_read = {"tool" + std::to_string(i % 5)};
    if (i % 9 == 0) op.tools_written = {"tool" + std::to_string((i + 1) % 5)};
    if (i >= 20) op.depends_on = {"op" + std::to_string(i - 20)};
    op.read_at = static_cast<std::uint64_t>(i * 2);
    op.commit_at = static_cast<std::uint64_t>(i * 2 + 7 - (i % 13 == 0 ? 6 : 0));
    out.push_back(std::move(op));
  }
  return out;
}

void BM_Concurrency(benchmark::State& state) {
  const std::vector<verify::AgentOp> ops = schedule(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const verify::ConcurrencyReport report = verify::detect_concurrency_anomalies(ops);
    benchmark::DoNotOptimize(verify::concurrency_gate(report, {}));
  }
}

}  // namespace

BENCHMARK(BM_CopyPlan)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Intent)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InformationFlow)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Transaction)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorkflowGraph)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorldModel)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Concurrency)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
