// The workflow functions. run_workflow, workflow_chain and resume_workflow look up the registered
// agent runner first, then (the first two) decode the initial state (ValueError), then run on the
// calling thread with the interpreter lock released (calling_thread_run.hpp); Ctrl-C ends the run.
// list_paused_workflows, verify_workflow and build_automation_workflow read small texts or files,
// so the interpreter lock stays held.
#include <memory>

#include "bodies.hpp"
#include "kiv/ffi_common/workflow.hpp"
#include "calling_thread_run.hpp"
#include "kiv/ffi_python/python_agent_runner.hpp"

namespace kiv::ffi_python::body {

namespace {

using RunBridge = ffi_common::BridgeResult (*)(std::string, std::optional<workflow::WorkflowState>,
                                                std::shared_ptr<multi::AgentRunner>, ffi_common::Waiter&);

Output run_with_state(RunBridge bridge, std::string text, const std::optional<std::string>& initial_state_json) {
  auto interruption = std::make_shared<Interruption>();
  auto runner = resolve_agent_runner(std::nullopt, interruption);
  auto state = ffi_common::decode_optional<workflow::WorkflowState>(view(initial_state_json), "initial state");
  if (!state) return unwrap(ffi_common::BridgeResult(std::move(state).error()));
  return run_on_calling_thread(interruption, [&](ffi_common::Waiter& waiter) {
    return bridge(std::move(text), std::move(*state), std::move(runner), waiter);
  });
}

}  // namespace

Output run_workflow(Text<"workflow_json"> workflow_json, OptionalText<"initial_state_json"> initial_state_json) {
  return run_with_state(&ffi_common::run_workflow_json, std::move(*workflow_json), *initial_state_json);
}

Output workflow_chain(Text<"workflows_json"> workflows_json, OptionalText<"initial_state_json"> initial_state_json) {
  return run_with_state(&ffi_common::workflow_chain_json, std::move(*workflows_json), *initial_state_json);
}

Output resume_workflow(Text<"paused_json"> paused_json, Text<"input_json"> input_json) {
  auto interruption = std::make_shared<Interruption>();
  auto runner = resolve_agent_runner(std::nullopt, interruption);
  return run_on_calling_thread(interruption, [&](ffi_common::Waiter& waiter) {
    return ffi_common::resume_workflow_json(std::move(*paused_json), std::move(*input_json), std::move(runner),
                                            waiter);
  });
}

Output list_paused_workflows(Path<"runs_dir"> runs_dir) {
  return unwrap(ffi_common::list_paused_workflows_json(*runs_dir));
}

Output verify_workflow(Text<"workflow_json"> workflow_json) {
  return unwrap(ffi_common::verify_workflow_json(*workflow_json));
}

Output build_automation_workflow(Text<"spec_json"> spec_json) {
  return unwrap(ffi_common::build_automation_workflow_json(*spec_json));
}

}  // namespace kiv::ffi_python::body
