/*
 * Drives the spawn_subtask pattern with a fake runner: a scripted main agent issues tool calls,
 * and the sub-agents they start answer from the same callback. A call can leave two traces, a
 * subtask record in the pattern's result and a tool result handed back to the main agent. Calls
 * refused for their parameters or tools leave just the second, while budget refusals leave both.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kiv/json/json.hpp"
#include "kiv/multi/patterns/spawn_subtask.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/fake_agent_runner.hpp"

namespace kiv::multi {
namespace spawn_subtask_test {

using kiv::json::Value;
using kiv::testing::FakeAgentRunner;
using kiv::testing::FakeReply;
using kiv::testing::FakeToolCall;

// The main agent "main" makes `calls`; sub-agents answer "done: {prompt}" or fail on "fail".
std::shared_ptr<FakeAgentRunner> main_calling(std::vector<FakeToolCall> calls) {
  // One callback serves the main agent and its sub-agents and tells them apart by name, so a spawn
  // named "main" would be handed `calls` again. The captures are copies because the runner
  // outlives this function.
  return std::make_shared<FakeAgentRunner>([=](const AgentSpec& spec, const std::string& prompt) {
    if (spec.name == "main") {
      FakeReply r = kiv::testing::answer(spec, "main done");
      r.tools = calls;
      return r;
    }
    if (prompt == "fail") return FakeReply{MultiError::agent_failed(spec.name, "boom")};
    return kiv::testing::answer(spec, "done: " + prompt);
  });
}

FakeToolCall spawn(const char* params) { return FakeToolCall{"spawn_subtask", kiv::json::parse(params)}; }

// `tools` becomes the parent's own list, the set that the tools asked for in a spawn are checked
// against.
SpawnSubtaskResult run_main(const std::shared_ptr<FakeAgentRunner>& runner, std::vector<std::string> tools,
                            const SharedInfra& infra = new_shared_infra()) {
  AgentSpec main = agent_spec("main", "");
  main.tools = std::move(tools);
  auto outcome = kiv::testing::run(run_spawn_subtask_pattern(new_spawn_subtask_pattern(main), "T", runner, infra));
  EXPECT_TRUE(outcome.has_value());
  return std::move(outcome).value();
}

// Gives the results of the main agent's first recorded turn in call order, or an empty list if it
// has none. The Value side of the variant holds the answer to an accepted call, the string side a
// tool error.
std::vector<std::variant<Value, std::string>> tool_results(const FakeAgentRunner& runner) {
  for (const auto& call : runner.calls()) {
    if (call.spec.name == "main") return call.tool_results;
  }
  return {};
}

TEST(SpawnSubtask, SpawnsAreRecordedAndToolErrorsRecordNothing) {
  // Index 0 loses the non-string 3 and the second "read". Index 1 has a string in place of a list
  // and a number as its name, which gives no tools and the name "subtask". Index 2 keeps its empty
  // name, since that is still a string. Indexes 3 to 5 are refused, so six calls leave three
  // records.
  auto runner = main_calling({
      spawn(R"({"task": "read it", "tools": ["read", 3, "read", "search"], "name": "reader"})"),
      spawn(R"({"task": "plain", "tools": "read", "name": 7})"),
      spawn(R"({"task": "fail", "name": ""})"),
      spawn(R"({"task": "x", "tools": ["read", "shell", "spawn_subtask", "a\"b"]})"),
      spawn(R"({"tools": []})"),
      FakeToolCall{"read", Value::object()},
  });
  const SpawnSubtaskResult result = run_main(runner, {"read", "search", "spawn_subtask"});
  EXPECT_EQ(result.task, "T");
  EXPECT_EQ(result.final_answer, "main done");
  ASSERT_EQ(result.subtasks.size(), 3u);
  EXPECT_EQ(result.subtasks[0].name, "reader");
  EXPECT_EQ(result.subtasks[0].tools, (std::vector<std::string>{"read", "search"}));
  EXPECT_EQ(result.subtasks[0].result, "done: read it");
  EXPECT_TRUE(result.subtasks[0].success);
  EXPECT_EQ(result.subtasks[1].name, "subtask");
  EXPECT_TRUE(result.subtasks[1].tools.empty());
  EXPECT_EQ(result.subtasks[2].name, "");
  EXPECT_EQ(result.subtasks[2].result, "sub-agent '' failed: agent '' failed: boom");
  EXPECT_FALSE(result.subtasks[2].success);

  const auto results = tool_results(*runner);
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(std::get<Value>(results[0]).as_string(), "done: read it");
  // `read` is granted and stays out of the list. `spawn_subtask` is refused although the parent
  // lists it, so a sub-agent cannot be given the means to spawn.
  EXPECT_EQ(std::get<std::string>(results[3]),
            R"(privilege escalation rejected: sub-agent tools ["shell", "spawn_subtask", "a\"b"] are not a subset )"
            R"(of the parent's tools)");
  EXPECT_EQ(std::get<std::string>(results[4]), "spawn_subtask requires 'task' parameter");
  EXPECT_EQ(std::get<std::string>(results[5]), "unknown tool: read");

  // The sub-agent: fixed system prompt, ten turns, the granted tools only.
  for (const auto& call : runner->calls()) {
    if (call.spec.name != "reader") continue;
    EXPECT_EQ(call.spec.system_prompt, new_spawn_subtask_pattern(agent_spec("m", "")).sub_agent_system_prompt);
    EXPECT_EQ(call.spec.max_turns, 10u);
    EXPECT_EQ(call.spec.tools, (std::vector<std::string>{"read", "search"}));
  }
}

TEST(SpawnSubtask, TheBudgetCapsSubAgentsButNotTheMainAgent) {
  auto runner = main_calling({spawn(R"({"task": "1"})"), spawn(R"({"task": "2"})"), spawn(R"({"task": "3"})")});
  BudgetLimits limits;
  limits.max_agents = 2;
  // Three spawns meet a cap of 2. If the main agent counted, the second spawn would already be
  // refused.
  const SpawnSubtaskResult result = run_main(runner, {}, with_budget(new_shared_infra(), limits));
  ASSERT_EQ(result.subtasks.size(), 3u);
  EXPECT_TRUE(result.subtasks[1].success);
  EXPECT_EQ(result.subtasks[2].result, "coordination budget agent cap reached: 2 of 2 agents already started");
  EXPECT_FALSE(result.subtasks[2].success);
  // The refusal reaches the main agent as a plain Value, not as a tool error.
  EXPECT_EQ(std::get<Value>(tool_results(*runner)[2]).as_string(), result.subtasks[2].result);
}

TEST(SpawnSubtask, SchemaAndMainAgentFailure) {
  // The enum repeats the given list, duplicates included. The schema requires `tools`, yet a call
  // without it still runs, as the "fail" spawn in the first test shows.
  const ir::ToolSchema schema = spawn_subtask_tool_schema({"read", "read"});
  EXPECT_EQ(schema.name, "spawn_subtask");
  EXPECT_EQ(kiv::json::write(schema.parameters["properties"]["tools"]["items"]["enum"]), R"(["read","read"])");
  EXPECT_EQ(kiv::json::write(schema.parameters["required"]), R"(["task","tools"])");

  // The main turn failing and its output carrying an error fail the run alike.
  FakeReply errored = kiv::testing::answer(agent_spec("main", ""), "");
  errored.result.value().error = "no";
  for (const FakeReply& main : {FakeReply{MultiError::agent_failed("main", "no")}, errored}) {
    auto runner = std::make_shared<FakeAgentRunner>([=](const AgentSpec&, const std::string&) { return main; });
    auto outcome = kiv::testing::run(
        run_spawn_subtask_pattern(new_spawn_subtask_pattern(agent_spec("main", "")), "T", runner, new_shared_infra()));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().text(), "agent 'main' failed: no");
  }
}

}  // namespace
}  // namespace kiv::multi
