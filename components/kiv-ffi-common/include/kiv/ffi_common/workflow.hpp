#pragma once
// The stateless workflow bridges:
// - verify_workflow_json: the static checks of one workflow definition, answered as
//   {"has_cycles","issues","reachable_stages","semantic","unreachable_stages","valid"} (members in
//   that order; each issue in its debug form; the stage lists sorted). A definition that reads
//   but has errors is a successful call; a text that does not read fails with
//   "invalid workflow JSON: {}".
// - list_paused_workflows_json: creates the runs directory (with its parents) and answers the
//   array of {run_id, paused_stage_id, prompt, created_at} of its checkpoints, in file-stem
//   order; corrupt checkpoints are left out with a warning event. A directory that cannot be
//   created or read fails with the system's text.
// - build_automation_workflow_json: the workflow of an automation spec, or
//   "invalid automation spec JSON: {}".
// Every failure is a runtime error; nothing answers partially. Safe on any thread.
//
// The running bridges (run_workflow, workflow_chain, resume_workflow) read their definition
// texts inside the wait and run on a fresh engine over a new SharedInfra with the caller's agent
// runner:
// - run_workflow_json: the WorkflowResult as compact JSON in its members' order, whatever its
//   status; "invalid workflow JSON: {}" / "workflow error: {}".
// - workflow_chain_json: every workflow verified before any runs ("workflow at index {} ('{}')
//   failed static verification: {}"), then run in order on one engine, each from the chain's
//   initial state with the previous final state over it; answers {"error"?, "failed_at_index"?,
//   "paused_at_index"?, "results", "status"} (members and every nested object in byte order).
//   "invalid workflows JSON (expected an array): {}", "workflow chain requires at least one
//   workflow".
// - resume_workflow_json: "invalid paused checkpoint JSON: {}", "invalid approval input JSON:
//   {}", "workflow resume error: {}".
// The initial state is decoded by the caller (`decode<WorkflowState>(text, "initial state")`).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/ffi_common/bridge.hpp"
#include "kiv/ffi_common/wait.hpp"
#include "kiv/multi/shared.hpp"
#include "kiv/workflow/records.hpp"

namespace kiv::ffi_common {

BridgeResult verify_workflow_json(std::string_view workflow_json);
BridgeResult list_paused_workflows_json(std::string_view runs_dir);
BridgeResult build_automation_workflow_json(std::string_view spec_json);

BridgeResult run_workflow_json(std::string workflow_json, std::optional<workflow::WorkflowState> initial_state,
                               std::shared_ptr<multi::AgentRunner> runner, Waiter& waiter);
BridgeResult workflow_chain_json(std::string workflows_json, std::optional<workflow::WorkflowState> initial_state,
                                 std::shared_ptr<multi::AgentRunner> runner, Waiter& waiter);
BridgeResult resume_workflow_json(std::string paused_json, std::string input_json,
                                  std::shared_ptr<multi::AgentRunner> runner, Waiter& waiter);

}  // namespace kiv::ffi_common
