// Spawn-subtask: one main agent that may hand focused work to sub-agents through the
// `spawn_subtask` tool, one level deep.
//
// The main agent's runtime gets its own tools (without "spawn_subtask") registered by name, the
// tool's schema (its "tools" enum: those names) and a `SubAgentExecutor`. A call
// {"task", "tools", "name"} runs one sub-agent (fixed system prompt, 10 turns, only the granted
// tools, which must all be the main agent's; none of its runtime's tools can spawn) admitted by
// the budget on a fresh runtime and mailbox; its answer is the tool's result. Refusals and
// failures come back as result texts and are recorded with success false; a tool call that is
// not "spawn_subtask", lacks a string "task" or grants a tool the main agent lacks is a tool
// error and records nothing. The main agent itself is neither admitted nor charged; its turn
// failing, or its output carrying an error, fails the run ("agent '{main}' failed: ...").
// Runs inside the diagnostics span "multi.spawn_subtask" (target kiv_multi::patterns::spawn_subtask).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/expected.hpp"
#include "kiv/base/sync.hpp"
#include "kiv/engine/tool_executor.hpp"
#include "kiv/ir/tool_schema.hpp"
#include "kiv/multi/records.hpp"
#include "kiv/multi/shared.hpp"

namespace kiv::multi {

struct SpawnSubtaskPattern {
  AgentSpec main_agent;
  std::string sub_agent_system_prompt;
  std::uint32_t sub_agent_max_turns = 10;
};

SpawnSubtaskPattern new_spawn_subtask_pattern(AgentSpec main_agent);

using SpawnSubtaskOutcome = base::Expected<SpawnSubtaskResult, MultiError>;

boost::asio::awaitable<SpawnSubtaskOutcome> run_spawn_subtask_pattern(const SpawnSubtaskPattern& pattern,
                                                                      std::string task,
                                                                      std::shared_ptr<AgentRunner> runner,
                                                                      SharedInfra infra);

ir::ToolSchema spawn_subtask_tool_schema(const std::vector<std::string>& parent_tools);

// The records of one run's spawns, in the order the spawns ended.
struct SubtaskList {
  kiv::base::AsyncMutex mutex;
  std::vector<SubtaskRecord> records;
};

class SubAgentExecutor final : public kiv::engine::ToolExecutor {
 public:
  SubAgentExecutor(std::string system_prompt, std::unordered_set<std::string> parent_tools,
                   std::shared_ptr<AgentRunner> runner, SharedInfra infra, std::shared_ptr<SubtaskList> subtasks,
                   std::uint32_t max_turns);

  boost::asio::awaitable<kiv::engine::ToolOutcome> execute_tool(std::string_view tool,
                                                               const kiv::json::Value& parameters) override;

 private:
  std::string system_prompt_;
  std::unordered_set<std::string> parent_tools_;
  std::shared_ptr<AgentRunner> runner_;
  SharedInfra infra_;  // the run's four shared handles, no concurrency context
  std::shared_ptr<SubtaskList> subtasks_;
  std::uint32_t max_turns_;
};

}  // namespace kiv::multi
