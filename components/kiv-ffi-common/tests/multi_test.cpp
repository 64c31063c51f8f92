/*
 * Checks the JSON entry points that run several agents together: which argument gets decoded
 * first, how a bad one is worded, and the JSON that a finished run answers. The fixture owns one
 * fake runner, which answers with the agent's name plus "!", and one waiter; its tests hand both
 * to the bridge functions. Since the runner records its calls, a test can also tell whether a
 * refused request started an agent. The two tests without the fixture cover the steps around a
 * run: turning a failed outcome into a prefixed error, and reading a budget.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kiv/base/runtime.hpp"
#include "kiv/ffi_common/multi.hpp"
#include "kiv/json/json.hpp"
#include "kiv/multi/patterns/swarm.hpp"
#include "kiv/multi/records.hpp"
#include "kiv/testing/fake_agent_runner.hpp"
#include "runtime_waiter.hpp"

namespace kiv::ffi_common {
namespace multi_test {

using RuntimeWaiter = test_support::RuntimeWaiter<2>;

// Names and order matter here: the expected texts below contain "a!" before "b!". The same list
// also serves as valid stages, workers and competitors, so that decoding gets past the first
// argument.
constexpr const char* kAgents = R"([{"name":"a","system_prompt":"","tools":[],"max_turns":1,"metadata":{}},
                                    {"name":"b","system_prompt":"","tools":[],"max_turns":1,"metadata":{}}])";

// GoogleTest builds a new fixture object for each test, so the runner's call list starts empty and
// a check on it covers that test alone.
class MultiBridge : public ::testing::Test {
 protected:
  // Takes the arguments by value: the loop over a const table passes copies, and the copy is then
  // moved into the bridge.
  BridgeResult swarm(SwarmArgs args) { return run_swarm_json(std::move(args), runner, waiter); }

  // The answer depends on the agent's name and ignores the prompt, which is what lets the tests
  // write out whole results as fixed text.
  std::shared_ptr<kiv::testing::FakeAgentRunner> runner = std::make_shared<kiv::testing::FakeAgentRunner>(
      [](const multi::AgentSpec& spec, const std::string&) { return kiv::testing::answer(spec, spec.name + "!"); });
  RuntimeWaiter waiter;
};

// The mode is the first field of the arguments but the agents are decoded before it; then come the
// synthesizer and the budget. A row proves an order by being wrong twice: the fourth has "{}" as
// synthesizer and "[" as budget, and the synthesizer alone is reported.
TEST_F(MultiBridge, ArgumentsAreDecodedInOrderAndTheBudgetLast) {
  const struct {
    SwarmArgs args;
    // A prefix, not the whole message. Rows that stop after "JSON: " or the quoted mode fix which
    // argument is blamed and leave the parser's own wording open.
    const char* message_start;
  } cases[] = {
      // The agents first, even when the mode is bad too.
      {{"Parallel", "[{}]", "t", std::nullopt, std::nullopt}, "invalid agents JSON: missing field `name`"},
      {{"Parallel", kAgents, "t", std::nullopt, std::nullopt},
       "invalid mode 'Parallel': unknown variant `Parallel`, expected one of `parallel`, `sequential`, `debate`"},
      {{"a\"b", kAgents, "t", std::nullopt, std::nullopt}, "invalid mode 'a\"b': "},
      {{"parallel", kAgents, "t", std::string("{}"), std::string("[")}, "invalid synthesizer JSON: missing field `name`"},
      {{"parallel", kAgents, "t", std::nullopt, std::string("null")}, "invalid budget JSON: "},
      {{"parallel", kAgents, "t", std::nullopt, std::string(R"({"max_agents":-1})")},
       "invalid budget JSON: invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) {
    // The rows share the same assertion lines, so the trace is what tells which row failed.
    SCOPED_TRACE(c.message_start);
    const BridgeResult result = swarm(c.args);
    // Must be fatal, because the next lines read error(), which a successful result doesn't have.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ErrorKind::runtime_error);
    EXPECT_TRUE(result.error().message.starts_with(c.message_start)) << result.error().message;
  }
  // Five of the six rows carry two usable agents, so a bridge that started work before decoding
  // the rest would leave calls here.
  EXPECT_TRUE(runner->calls().empty());
}

TEST_F(MultiBridge, ARunAnswersTheSwarmResultAsCompactJson) {
  // "{}" is a budget with no limits set, so both agents run. With no synthesizer the summary is
  // built from the answers, each under a "## name" heading. Inside the raw strings \n is a
  // backslash and an n, that is, the JSON escape and not a line break.
  const BridgeResult result = swarm({"sequential", kAgents, "t", std::nullopt, std::string("{}")});
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(*result,
            R"({"task":"t","outputs":[{"name":"a","answer":"a!","turns":1,"tool_calls":0,"duration_ms":0.0,"error":null},)"
            R"({"name":"b","answer":"b!","turns":1,"tool_calls":0,"duration_ms":0.0,"error":null}],)"
            R"("final_summary":"## a\na!\n\n## b\nb!","error":null})");
  // The budget's cap applies to the run.
  const BridgeResult capped = swarm({"parallel", kAgents, "t", std::nullopt, std::string(R"({"max_agents":1})")});
  // One start uses up the cap of 1 and the other agent is refused. The run still counts as a
  // success: the refusal is found inside the answer's JSON, not in error().
  ASSERT_TRUE(capped.ok());
  EXPECT_NE(capped->find("coordination budget agent cap reached: 1 of 1 agents already started"), std::string::npos);
}

// Each row passes the broken budget, so a budget error can appear only when everything before it
// was decoded. The rows for one function move the fault along by one argument: for map-reduce
// mapper, reducer, items, then budget.
TEST_F(MultiBridge, PatternEntriesDecodeTheirArgumentsInSignatureOrder) {
  // A single agent object, for the places that take one agent and not a list. In those places "[]"
  // is the bad value.
  constexpr const char* kOne = R"({"name":"boss","system_prompt":"","tools":[],"max_turns":1,"metadata":{}})";
  // Unfinished JSON, so it fails in the parser whatever members a budget accepts.
  const std::optional<std::string> bad_budget = std::string("[1,");
  const struct {
    // Wrapped in a lambda so that nothing runs while the table is built. The captures are
    // references to locals and to the fixture, which outlive the table.
    std::function<BridgeResult()> call;
    const char* message_start;
  } cases[] = {
      {[&] { return run_pipeline_json({"{}", "t", bad_budget}, runner, waiter); }, "invalid stages JSON: "},
      {[&] { return run_pipeline_json({kAgents, "t", bad_budget}, runner, waiter); }, "invalid budget JSON: "},
      {[&] { return run_supervisor_json({"[1]", "x", "t", 1, bad_budget}, runner, waiter); }, "invalid workers JSON: "},
      {[&] { return run_supervisor_json({kAgents, "[]", "t", 1, bad_budget}, runner, waiter); },
       "invalid supervisor JSON: "},
      {[&] { return run_supervisor_json({kAgents, kOne, "t", 1, bad_budget}, runner, waiter); },
       "invalid budget JSON: "},
      {[&] { return run_map_reduce_json({"[]", "[]", "t", "[1]", bad_budget}, runner, waiter); },
       "invalid mapper JSON: "},
      {[&] { return run_map_reduce_json({kOne, "[]", "t", "[1]", bad_budget}, runner, waiter); },
       "invalid reducer JSON: "},
      {[&] { return run_map_reduce_json({kOne, kOne, "t", "[\"a\", 1]", bad_budget}, runner, waiter); },
       "invalid items JSON: "},
      {[&] { return run_map_reduce_json({kOne, kOne, "t", "[\"a\"]", bad_budget}, runner, waiter); },
       "invalid budget JSON: "},
      {[&] { return run_tournament_json({"{}", "[", "t", bad_budget}, runner, waiter); }, "invalid competitors JSON: "},
      {[&] { return run_tournament_json({kAgents, "[]", "t", bad_budget}, runner, waiter); }, "invalid judge JSON: "},
      {[&] { return run_tournament_json({kAgents, kOne, "t", bad_budget}, runner, waiter); }, "invalid budget JSON: "},
      {[&] { return run_subtask_json({"[]", "t", bad_budget}, runner, waiter); }, "invalid main agent JSON: "},
      {[&] { return run_subtask_json({kOne, "t", bad_budget}, runner, waiter); }, "invalid budget JSON: "},
      {[&] { return run_vote_json({"{", "t", std::string("{}"), bad_budget}, runner, waiter); }, "invalid agents JSON: "},
      {[&] { return run_vote_json({kAgents, "t", std::string("{}"), bad_budget}, runner, waiter); },
       "invalid synthesizer JSON: missing field `name`"},
      {[&] { return run_vote_json({kAgents, "t", std::nullopt, bad_budget}, runner, waiter); }, "invalid budget JSON: "},
  };
  for (const auto& c : cases) {
    const BridgeResult result = c.call();
    ASSERT_FALSE(result.ok()) << c.message_start;
    EXPECT_EQ(result.error().kind, ErrorKind::runtime_error);
    EXPECT_TRUE(result.error().message.starts_with(c.message_start)) << result.error().message;
  }
  // Holds also for the rows where the budget, decoded last, was the one bad argument: no agent
  // starts until all of them are read.
  EXPECT_TRUE(runner->calls().empty());
}

TEST_F(MultiBridge, PipelineAndSupervisorAnswerTheirRecords) {
  const BridgeResult piped = run_pipeline_json({kAgents, "t", std::nullopt}, runner, waiter);
  ASSERT_TRUE(piped.ok()) << piped.error().message;
  // The final answer is that of the last stage, agent b. Checking just the end leaves the
  // per-stage records before it open.
  EXPECT_TRUE(piped->ends_with(R"(,"final_answer":"b!","error":null})")) << *piped;
  constexpr const char* kBoss = R"({"name":"boss","system_prompt":"","tools":[],"max_turns":1,"metadata":{}})";
  // The supervisor's "boss!" doesn't count as approval, so the run stops after one round. That is
  // still a successful result: the last feedback becomes the final answer behind a marker, and
  // approved is false.
  const BridgeResult supervised = run_supervisor_json({kAgents, kBoss, "t", 1, std::nullopt}, runner, waiter);
  ASSERT_TRUE(supervised.ok()) << supervised.error().message;
  EXPECT_TRUE(supervised->ends_with(
      R"("supervisor_feedback":["boss!"],"final_answer":"[max supervision rounds reached] boss!","approved":false})"))
      << *supervised;
}

// The prefix goes in front of the error's own text as it is, so it has to bring its own colon and
// space. The kind becomes runtime_error.
TEST(PatternAnswer, AMultiErrorGetsTheEntrysPrefix) {
  const multi::SwarmOutcome failed = multi::MultiError::agent_failed("a", "boom");
  const BridgeResult answer = pattern_answer(failed, "swarm error: ");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), runtime_error("swarm error: agent 'a' failed: boom"));
}

// No budget and "{}" both give the default limits, yet each call builds its own state, so what one
// run uses up is not charged to another.
TEST(ParseBudget, AFreshInfraWithAConcurrencyContext) {
  auto none = parse_budget_json(std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->concurrency);
  EXPECT_EQ(none->budget->limits(), multi::BudgetLimits{});
  auto empty = parse_budget_json("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->budget->limits(), multi::BudgetLimits{});
  EXPECT_NE(empty->state, none->state);
  auto capped = parse_budget_json(R"({"max_cost_usd":1.5})");
  ASSERT_TRUE(capped.ok());
  // 1.5 has an exact binary form, so comparing with == is reliable here.
  EXPECT_EQ(capped->budget->limits().max_cost_usd, 1.5);
}

}  // namespace
}  // namespace kiv::ffi_common
