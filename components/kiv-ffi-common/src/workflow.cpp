// Bridges of the workflow component that run no workflow.
#include "kiv/ffi_common/workflow.hpp"

#include <filesystem>
#include <memory>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <system_error>

#include "kiv/base/utf8.hpp"
#include "kiv/json/value.hpp"
#include "kiv/workflow/automation.hpp"
#include "kiv/workflow/checkpoint.hpp"
#include "kiv/workflow/records.hpp"
#include "kiv/workflow/run.hpp"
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

namespace {

boost::asio::awaitable<BridgeResult> run_workflow_body(std::string workflow_json,
                                                       std::optional<workflow::WorkflowState> initial_state,
                                                       std::shared_ptr<multi::AgentRunner> runner) {
  auto decoded = read_whole<workflow::Workflow>(workflow_json, &workflow::read_workflow_document, "workflow");
  if (!decoded) co_return std::move(decoded).error();
  const workflow::Workflow definition = std::move(*decoded);
  const workflow::WorkflowEngine engine = workflow::new_workflow_engine(std::move(runner));
  workflow::WorkflowState state = initial_state.value_or(workflow::WorkflowState{});
  auto outcome = co_await workflow::execute_workflow(engine, definition, std::move(state));
  if (!outcome) co_return runtime_error("workflow error: " + outcome.error().text());
  co_return write_json(outcome.value());
}

boost::asio::awaitable<BridgeResult> workflow_chain_body(std::string workflows_json,
                                                         std::optional<workflow::WorkflowState> initial_state,
                                                         std::shared_ptr<multi::AgentRunner> runner) {
  std::vector<workflow::Workflow> workflows;
  try {
    workflows = kiv::json::read<std::vector<workflow::Workflow>>(workflows_json);
  } catch (const kiv::json::Error& e) {
    co_return runtime_error(std::string("invalid workflows JSON (expected an array): ") + e.what());
  }
  if (workflows.empty()) co_return runtime_error("workflow chain requires at least one workflow");
  for (std::size_t i = 0; i < workflows.size(); ++i) {
    const workflow::WorkflowValidationReport report = workflow::validate_workflow(workflows[i]);
    if (report.valid) continue;
    std::string errors;
    for (const workflow::WorkflowIssue& issue : report.issues) {
      if (issue.severity != "error") continue;
      if (!errors.empty()) errors += "; ";
      errors += issue.message;
    }
    co_return runtime_error(
        fmt::format("workflow at index {} ({}) failed static verification: {}", i,
                    base::utf8::quoted_excerpt(workflows[i].id), errors));
  }
  const workflow::WorkflowEngine engine = workflow::new_workflow_engine(std::move(runner));
  const workflow::WorkflowState initial = initial_state.value_or(workflow::WorkflowState{});
  workflow::WorkflowState current = initial;
  kiv::json::Value answer = kiv::json::Value::object();
  kiv::json::Array results;
  std::string status = "completed";
  for (std::size_t i = 0; i < workflows.size(); ++i) {
    workflow::WorkflowState state = current;
    auto outcome = co_await workflow::execute_workflow(engine, workflows[i], std::move(state));
    if (!outcome) {
      status = "failed";
      answer.set("failed_at_index", kiv::json::Value::from_u64(i));
      answer.set("error", kiv::json::Value(fmt::format("workflow {}: {}", base::utf8::quoted_excerpt(workflows[i].id),
                                                           outcome.error().text())));
      break;
    }
    auto& result = outcome.value();
    const workflow::WorkflowStatus result_status = result.status;
    workflow::WorkflowState final_state = result.final_state;
    results.push_back(kiv::json::to_value(result));
    if (result_status == workflow::WorkflowStatus::completed) {
      current = initial;
      for (auto& [k, v] : final_state) current[k] = std::move(v);
      continue;
    }
    status = kiv::json::to_value(result_status).as_string();
    if (result_status == workflow::WorkflowStatus::paused) answer.set("paused_at_index", kiv::json::Value::from_u64(i));
    break;
  }
  answer.set("results", kiv::json::Value(std::move(results)));
  answer.set("status", kiv::json::Value(status));
  co_return write_json(answer);
}

boost::asio::awaitable<BridgeResult> resume_workflow_body(std::string paused_json, std::string input_json,
                                                          std::shared_ptr<multi::AgentRunner> runner) {
  workflow::PausedWorkflow paused;
  try {
    paused = kiv::json::read<workflow::PausedWorkflow>(paused_json);
  } catch (const kiv::json::Error& e) {
    co_return runtime_error(std::string("invalid paused checkpoint JSON: ") + e.what());
  }
  kiv::json::Object input;
  try {
    auto members = kiv::json::read<workflow::WorkflowState>(input_json);
    input = kiv::json::Object(std::make_move_iterator(members.begin()), std::make_move_iterator(members.end()));
  } catch (const kiv::json::Error& e) {
    co_return runtime_error(std::string("invalid approval input JSON: ") + e.what());
  }
  const workflow::WorkflowEngine engine = workflow::new_workflow_engine(std::move(runner));
  auto outcome = co_await workflow::resume_paused_workflow(engine, std::move(paused), std::move(input));
  if (!outcome) {
    co_return runtime_error("workflow resume error: " + outcome.error().text());
  }
  co_return write_json(outcome.value());
}

}  // namespace

BridgeResult run_workflow_json(std::string workflow_json, std::optional<workflow::WorkflowState> initial_state,
                               std::shared_ptr<multi::AgentRunner> runner, Waiter& waiter) {
  return block_on(waiter, run_workflow_body(std::move(workflow_json), std::move(initial_state), std::move(runner)));
}

BridgeResult workflow_chain_json(std::string workflows_json, std::optional<workflow::WorkflowState> initial_state,
                                 std::shared_ptr<multi::AgentRunner> runner, Waiter& waiter) {
  return block_on(waiter, workflow_chain_body(std::move(workflows_json), std::move(initial_state), std::move(runner)));
}

BridgeResult resume_workflow_json(std::string paused_json, std::string input_json,
                                  std::shared_ptr<multi::AgentRunner> runner, Waiter& waiter) {
  return block_on(waiter, resume_workflow_body(std::move(paused_json), std::move(input_json), std::move(runner)));
}

}  // namespace kiv::ffi_common
