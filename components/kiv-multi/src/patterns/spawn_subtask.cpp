/*
 * Lets a main agent start sub-agents through a tool call and holds each one to tools the main
 * agent has. The run gives the main agent's runtime its own tools, the spawn schema and an
 * executor, then runs the main turn. One list of parent tool names feeds both the schema's enum
 * and the executor's permission set, so the two agree. The executor adds its records to a list
 * shared with the run, which copies them out under the mutex after the main turn succeeds.
 */
#include "kiv/multi/patterns/spawn_subtask.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/multi/lines.hpp"
#include "kiv/multi/mailbox.hpp"

namespace kiv::multi {
namespace {

// Used both as the schema's name and in the executor's check, so the tool offered and the tool
// accepted cannot drift apart.
constexpr std::string_view kTool = "spawn_subtask";

// A name as a quoted debug string: quotes, backslashes and control characters escaped, other
// bytes as they are.
std::string debug_quoted(std::string_view name) { return kiv::base::utf8::debug_quoted(name, {.c1_controls = false}); }

}  // namespace

SpawnSubtaskPattern new_spawn_subtask_pattern(AgentSpec main_agent) {
  return SpawnSubtaskPattern{std::move(main_agent),
                             "You are a focused sub-agent. Complete the single task you are given using only the "
                             "tools provided, then return a concise result.",
                             10};
}

// Describes the tool's parameters as a JSON schema. The enum tells the model which tools it may
// grant, but it is not the enforcement: execute_tool checks every grant again.
ir::ToolSchema spawn_subtask_tool_schema(const std::vector<std::string>& parent_tools) {
  using kiv::json::Value;
  Value names = Value::array();
  for (const std::string& name : parent_tools) names.push_back(Value(name));
  Value task = Value::object();
  task["type"] = Value("string");
  task["description"] = Value("The single, self-contained task for the sub-agent.");
  Value items = Value::object();
  items["type"] = Value("string");
  items["enum"] = std::move(names);
  Value tools = Value::object();
  tools["type"] = Value("array");
  tools["items"] = std::move(items);
  tools["description"] = Value("Tools to grant the sub-agent. Must be a subset of your own tools.");
  Value name = Value::object();
  name["type"] = Value("string");
  name["description"] = Value("Short label for the sub-agent (for logs).");
  Value properties = Value::object();
  properties["task"] = std::move(task);
  properties["tools"] = std::move(tools);
  properties["name"] = std::move(name);
  // The name is left out of the required list because execute_tool falls back to "subtask".
  Value required = Value::array();
  required.push_back(Value("task"));
  required.push_back(Value("tools"));
  Value parameters = Value::object();
  parameters["type"] = Value("object");
  parameters["required"] = std::move(required);
  parameters["properties"] = std::move(properties);
  ir::ToolSchema schema;
  schema.name = std::string(kTool);
  schema.description =
      "Spawn an isolated sub-agent to handle one focused subtask. The sub-agent may only use a subset of the tools "
      "you yourself have.";
  schema.parameters = std::move(parameters);
  return schema;
}

SubAgentExecutor::SubAgentExecutor(std::string system_prompt, std::unordered_set<std::string> parent_tools,
                                   std::shared_ptr<AgentRunner> runner, SharedInfra infra,
                                   std::shared_ptr<SubtaskList> subtasks, std::uint32_t max_turns)
    : system_prompt_(std::move(system_prompt)),
      parent_tools_(std::move(parent_tools)),
      runner_(std::move(runner)),
      infra_(std::move(infra)),
      subtasks_(std::move(subtasks)),
      max_turns_(max_turns) {
  // Drops the concurrency setting from the executor's own copy of the infra, so sub-agents run
  // without it. The caller's infra is untouched because the parameter was taken by value.
  infra_.concurrency.reset();
}

// Checks the tool name, the task and the grants before asking for budget, and reports those errors
// as tool failures without a record. From the budget check on, each return is recorded and its
// text goes back as a success, so the main agent can read why a subtask did not run.
boost::asio::awaitable<kiv::engine::ToolOutcome> SubAgentExecutor::execute_tool(std::string_view tool,
                                                                                const kiv::json::Value& parameters) {
  using kiv::engine::ToolOutcome;
  if (tool != kTool) co_return ToolOutcome::failure("unknown tool: " + base::utf8::excerpt(tool));
  const kiv::json::Value* task_value = parameters.find("task");
  if (task_value == nullptr || !task_value->is_string()) {
    co_return ToolOutcome::failure("spawn_subtask requires 'task' parameter");
  }
  const std::string task = task_value->as_string();
  std::vector<std::string> granted;
  // A missing or non-array value grants no tools. Entries that are not strings are skipped and
  // repeats dropped, keeping first-seen order: ["read", 7, "read", "grep"] becomes read, grep.
  if (const kiv::json::Value* tools = parameters.find("tools"); tools != nullptr && tools->is_array()) {
    for (const kiv::json::Value& entry : tools->as_array()) {
      if (!entry.is_string()) continue;
      if (std::find(granted.begin(), granted.end(), entry.as_string()) == granted.end()) {
        granted.push_back(entry.as_string());
      }
    }
  }
  const kiv::json::Value* name_value = parameters.find("name");
  const std::string name = name_value != nullptr && name_value->is_string() ? name_value->as_string() : "subtask";

  // Collects every grant the parent lacks before rejecting, so one message names them all. With a
  // parent holding only "read", asking for "read", "write" and "exec" is refused with "write",
  // "exec" in the list, and no sub-agent starts even for the allowed tool.
  std::vector<std::string> escalations;
  for (const std::string& grant : granted) {
    if (!parent_tools_.contains(grant)) escalations.push_back(debug_quoted(grant));
  }
  if (!escalations.empty()) {
    co_return ToolOutcome::failure(fmt::format(
        "privilege escalation rejected: sub-agent tools [{}] are not a subset of the parent's tools",
        fmt::join(escalations, ", ")));
  }

  // Captures the locals by reference, so it has to be awaited while this call's frame is alive, as
  // each use below does. The guard is held until the append is done, which keeps concurrent calls
  // from changing the list at once.
  auto record = [&](std::string result, bool success) -> boost::asio::awaitable<void> {
    auto guard = co_await subtasks_->mutex.lock();
    subtasks_->records.push_back(SubtaskRecord{name, task, granted, std::move(result), success});
  };
  if (auto refusal = infra_.admit_agent()) {
    std::string text = budget_refusal_text(*refusal);
    // The text is copied into the record because the next line moves it into the reply.
    co_await record(text, false);
    co_return ToolOutcome::success(kiv::json::Value(std::move(text)));
  }
  AgentSpec spec = agent_spec(name, system_prompt_);
  // The spec lists the grants and the loop below registers the same names on the sub-agent's new
  // runtime. The spawn_subtask schema is not registered there.
  spec.tools = granted;
  spec.max_turns = max_turns_;
  const auto runtime = new_agent_runtime(infra_);
  for (const std::string& grant : granted) co_await kiv::engine::register_tool(*runtime, grant);
  const auto mailbox = new_mailbox();
  // The task is copied into the call because the record made afterwards still needs it.
  AgentResult result = co_await runner_->run_agent(std::move(spec), task, *runtime, *mailbox);
  if (!result) {
    std::string text = fmt::format("sub-agent {} failed: {}",
                                   base::utf8::quoted_excerpt(name), result.error().text());
    co_await record(text, false);
    co_return ToolOutcome::success(kiv::json::Value(std::move(text)));
  }
  const AgentOutput& output = result.value();
  // Charged to the executor's infra as soon as the output is known.
  charge_usage(infra_, output);
  co_await record(output.answer, true);
  co_return ToolOutcome::success(kiv::json::Value(output.answer));
}

boost::asio::awaitable<SpawnSubtaskOutcome> run_spawn_subtask_pattern(const SpawnSubtaskPattern& pattern,
                                                                      std::string task,
                                                                      std::shared_ptr<AgentRunner> runner,
                                                                      SharedInfra infra) {
  const kiv::base::diag::Span span(kiv::base::diag::Span::Detached{}, "kiv_multi::patterns::spawn_subtask",
                                   "multi.spawn_subtask");
  auto subtasks = std::make_shared<SubtaskList>();
  // The spawn tool is kept out of this list, so it is missing from both the enum and the
  // permission set, and a call that tries to grant it is rejected as an escalation.
  const std::vector<std::string> parent_tools = collect_tool_names_except_spawn_subtask(pattern.main_agent);
  const auto runtime = new_agent_runtime(infra);
  for (const std::string& tool : parent_tools) co_await kiv::engine::register_tool(*runtime, tool);
  co_await kiv::engine::register_tool_schema(*runtime, spawn_subtask_tool_schema(parent_tools));
  // The executor must be installed before the main turn starts. It shares the subtask list with
  // this function and gets the parent's tools as a set for quick lookup.
  co_await kiv::engine::with_tool_executor(
      *runtime, std::make_shared<SubAgentExecutor>(
                    pattern.sub_agent_system_prompt,
                    std::unordered_set<std::string>(parent_tools.begin(), parent_tools.end()), runner, infra,
                    subtasks, pattern.sub_agent_max_turns));
  const auto mailbox = new_mailbox();
  // The task is passed without a move because the result returns it.
  AgentResult result = co_await runner->run_agent(pattern.main_agent, task, *runtime, *mailbox);
  if (!result) {
    // A runner's agent failure already names the main agent; anything else is wrapped in one.
    if (result.error().kind == MultiError::Kind::agent_failed) co_return std::move(result).error();
    co_return MultiError::agent_failed(pattern.main_agent.name, result.error().text());
  }
  // An output carrying an error is a failed main turn, not an answer.
  if (auto& output = result.value(); output.error) {
    // The subtask records are dropped on this path, as on the failed result above; only a
    // successful main turn returns them.
    co_return MultiError::agent_failed(pattern.main_agent.name, std::move(*output.error));
  }
  SpawnSubtaskResult out{std::move(task), std::move(result.value().answer), {}};
  // The executor still shares the list through the runtime, so it is read under the mutex and
  // copied, not moved.
  auto guard = co_await subtasks->mutex.lock();
  out.subtasks = subtasks->records;
  co_return out;
}

}  // namespace kiv::multi
