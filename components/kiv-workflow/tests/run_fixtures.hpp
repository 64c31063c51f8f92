// Workflow texts and runners shared by the run tests.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kiv/json/json.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/fake_agent_runner.hpp"
#include "kiv/workflow/run.hpp"

namespace kiv::workflow::testing {

// A proposal step whose one action writes `key` = `value` (JSON text) to the shared store and
// reports `effects` (JSON object text) as its state changes.
inline std::string write_step(std::string_view key, std::string_view value = "1", std::string_view effects = "{}") {
  return fmt::format(
      R"({{"type":"proposal","proposal":{{"id":"p","actions":[{{"id":"w","type":"state_write",)"
      R"("parameters":{{"key":"{}","value":{}}},"expected_effects":{}}}]}}}})",
      key, value, effects);
}

// A proposal step whose assertion fails on a key nobody writes.
inline std::string failing_step(std::string_view tag = "x") {
  return fmt::format(
      R"({{"type":"proposal","proposal":{{"id":"p","actions":[{{"id":"a","type":"assertion",)"
      R"("parameters":{{"key":"never.{}","expected":1}}}}]}}}})",
      tag);
}

// An agent spec's written form.
inline std::string agent_text(std::string_view name) {
  return kiv::json::write(multi::agent_spec(std::string(name), ""));
}

// A pattern step: one pipeline agent named `agent` on `task`.
inline std::string agent_step(std::string_view agent, std::string_view task) {
  return fmt::format(R"({{"type":"pattern","pattern":"pipeline","task":"{}","agents":[{}]}})", task,
                     agent_text(agent));
}

inline std::string stage(std::string_view id, const std::string& step, std::string_view extra = "") {
  return fmt::format(R"({{"id":"{}","name":"{}","step":{}{}}})", id, id, step, extra);
}

inline std::string workflow_text(std::string_view stages, std::string_view edges = "",
                                 std::string_view extra = "", std::string_view start = "a") {
  return fmt::format(R"({{"id":"wf","name":"flow","start":"{}","stages":[{}],"edges":[{}]{}}})", start, stages, edges,
                     extra);
}

inline Workflow workflow_of(const std::string& text) { return kiv::json::read<Workflow>(text); }

inline WorkflowState state_of(std::string_view text) { return kiv::json::read<WorkflowState>(text); }

// An engine whose runner answers every agent with "{agent}:{prompt}".
inline WorkflowEngine echo_engine() {
  auto runner = std::make_shared<kiv::testing::FakeAgentRunner>(
      [](const multi::AgentSpec& spec, const std::string& prompt) {
        return kiv::testing::answer(spec, spec.name + ":" + prompt);
      });
  return new_workflow_engine(runner);
}

inline RunOutcome run_workflow(const WorkflowEngine& engine, const Workflow& workflow, WorkflowState state = {}) {
  return kiv::testing::run(execute_workflow(engine, workflow, std::move(state)));
}

inline WorkflowResult completed_run(const WorkflowEngine& engine, const Workflow& workflow, WorkflowState state = {}) {
  RunOutcome outcome = run_workflow(engine, workflow, std::move(state));
  if (!outcome) throw std::runtime_error(outcome.error().text());
  return std::move(outcome).value();
}

inline std::string error_text(const RunOutcome& outcome) {
  return !outcome ? outcome.error().text() : std::string("<no error>");
}

}  // namespace kiv::workflow::testing
