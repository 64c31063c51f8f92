// The stateless workflow functions: list_paused_workflows, verify_workflow and
// build_automation_workflow. They read small texts or files, so the interpreter lock stays held.
#include "bodies.hpp"
#include "kiv/ffi_common/workflow.hpp"

namespace kiv::ffi_python::body {

Output list_paused_workflows(Text<"runs_dir"> runs_dir) {
  return unwrap(ffi_common::list_paused_workflows_json(*runs_dir));
}

Output verify_workflow(Text<"workflow_json"> workflow_json) {
  return unwrap(ffi_common::verify_workflow_json(*workflow_json));
}

Output build_automation_workflow(Text<"spec_json"> spec_json) {
  return unwrap(ffi_common::build_automation_workflow_json(*spec_json));
}

}  // namespace kiv::ffi_python::body
