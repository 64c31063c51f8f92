// Bridges of the workflow component that run no workflow.
#include "kiv/ffi_common/workflow.hpp"

#include <filesystem>
#include <system_error>

#include "kiv/json/value.hpp"
#include "kiv/workflow/automation.hpp"
#include "kiv/workflow/checkpoint.hpp"
#include "kiv/workflow/records.hpp"
#include "kiv/workflow/validate.hpp"

namespace kiv::ffi_common {

namespace {

kiv::json::Value string_array(const std::vector<std::string>& items) {
  kiv::json::Array out;
  out.reserve(items.size());
  for (const std::string& item : items) out.emplace_back(item);
  return kiv::json::Value(std::move(out));
}

// The argument read whole by `reader`; its failure is "invalid {role} JSON: {}".
template <class T>
Result<T> read_whole(std::string_view text, T (*reader)(std::string_view), std::string_view role) {
  try {
    return reader(text);
  } catch (const kiv::json::Error& e) {
    return runtime_error("invalid " + std::string(role) + " JSON: " + e.what());
  }
}

}  // namespace

BridgeResult verify_workflow_json(std::string_view workflow_json) {
  auto workflow = read_whole<workflow::Workflow>(workflow_json, &workflow::read_workflow_document, "workflow");
  if (!workflow) return std::move(workflow).error();
  const workflow::WorkflowValidationReport report = workflow::validate_workflow(*workflow);
  std::vector<std::string> issues;
  issues.reserve(report.issues.size());
  for (const workflow::WorkflowIssue& issue : report.issues) issues.push_back(workflow::issue_debug_text(issue));
  // A JSON object keeps its members in byte order of their names: the answer's order.
  kiv::json::Value answer = kiv::json::Value::object({
      {"has_cycles", report.has_cycles},
      {"issues", string_array(issues)},
      {"reachable_stages", string_array(report.reachable_stages)},
      {"semantic", string_array(workflow::check_edge_branch_keys(*workflow))},
      {"unreachable_stages", string_array(report.unreachable_stages)},
      {"valid", report.valid},
  });
  return write_json(answer);
}

BridgeResult list_paused_workflows_json(std::string_view runs_dir) {
  const std::filesystem::path dir{std::string(runs_dir)};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return runtime_error(workflow::os_error_text(ec));
  auto summaries = workflow::list_summaries(dir);
  if (!summaries) return runtime_error(std::move(summaries).error());
  return write_json(summaries.value());
}

BridgeResult build_automation_workflow_json(std::string_view spec_json) {
  auto spec = read_whole<workflow::AutomationSpec>(spec_json, &workflow::read_automation_spec, "automation spec");
  if (!spec) return std::move(spec).error();
  return write_json(workflow::automation_workflow_from_spec(*spec));
}

}  // namespace kiv::ffi_common
