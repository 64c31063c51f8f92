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
#include <string_view>

#include "kiv/ffi_common/bridge.hpp"

namespace kiv::ffi_common {

BridgeResult verify_workflow_json(std::string_view workflow_json);
BridgeResult list_paused_workflows_json(std::string_view runs_dir);
BridgeResult build_automation_workflow_json(std::string_view spec_json);

}  // namespace kiv::ffi_common
