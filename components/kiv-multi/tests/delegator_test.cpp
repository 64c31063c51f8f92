/*
 * Drives run_delegator with a scripted runner in place of real agents. The script makes the
 * coordinator issue a fixed list of tool calls, and specialists reply according to their names.
 * Each test then compares three views of the same run: the tool results the coordinator got back,
 * the delegation records in the result, and what the shared budget counted. Failures of a
 * specialist stay inside the run as tool results, while a failure of the coordinator ends it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kiv/json/json.hpp"
#include "kiv/multi/patterns/delegator.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/fake_agent_runner.hpp"

namespace kiv::multi {
namespace delegator_test {

using kiv::json::Value;
using kiv::testing::FakeAgentRunner;
using kiv::testing::FakeReply;
using kiv::testing::FakeToolCall;
using ToolResult = std::variant<Value, std::string>;

// Builds just the members given, so a test can leave out a parameter or give it the wrong type.
Value params(std::initializer_list<std::pair<const char*, Value>> members) {
  Value out = Value::object();
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

FakeToolCall delegate(Value parameters) { return FakeToolCall{"delegate", std::move(parameters)}; }

// The coordinator makes `calls` and answers "done"; specialists answer from their names.
FakeAgentRunner::Script script(std::vector<FakeToolCall> calls) {
  // calls is captured by copy because the script is run later, after the argument of script() is
  // gone.
  return [calls](const AgentSpec& spec, const std::string& prompt) -> FakeReply {
    if (spec.name == "coord") {
      FakeReply reply = kiv::testing::answer(spec, "done");
      reply.tools = calls;
      return reply;
    }
    // Two ways to fail: "bad" gives an error in place of an output, while "errs" gives an output
    // that carries an error and the tokens it spent.
    if (spec.name == "bad") return FakeReply{MultiError::agent_failed("bad", "Python agent error: no")};
    if (spec.name == "errs") {
      AgentOutput output;
      output.name = "errs";
      output.error = "rate limited";
      output.tokens = TokenAccounting{10, 1, 0.0, std::nullopt};
      return FakeReply{output};
    }
    // The prompt "outline" gives the short answer "ok"; another prompt is echoed with the name, so
    // "writer" given "try" would answer "writer: try".
    return kiv::testing::answer(spec, prompt == "outline" ? "ok" : spec.name + ": " + prompt);
  };
}

// The coordinator's spec lists "search" as a tool, but that does not make it callable: the first
// test expects the call to fail as an unknown tool.
Delegator delegator(std::initializer_list<const char*> specialists) {
  Delegator out{agent_spec("coord", "coordinate"), {}};
  out.coordinator.tools = {"search"};
  for (const char* name : specialists) out.specialists.emplace(name, agent_spec(name, "specialise"));
  return out;
}

// Uses EXPECT_TRUE because gtest's ASSERT macros work only in functions that return void.
DelegatorResult run_ok(const Delegator& d, const SharedInfra& infra, const std::shared_ptr<FakeAgentRunner>& runner) {
  DelegatorOutcome outcome = kiv::testing::run(run_delegator(d, "the task", infra, runner));
  EXPECT_TRUE(outcome.has_value());
  return std::move(outcome).value();
}

// Takes the first turn recorded for the coordinator. A Value is the result of a successful call
// and a string is the message of a failed one. The list is empty if the coordinator never ran.
std::vector<ToolResult> coordinator_results(const FakeAgentRunner& runner) {
  for (const auto& call : runner.calls()) {
    if (call.spec.name == "coord") return call.tool_results;
  }
  return {};
}

TEST(Delegator, EachCallGivesItsResultAndTheLogKeepsWhatReachedTheLookup) {
  auto runner = std::make_shared<FakeAgentRunner>(script({
      delegate(params({{"specialist", Value("writer")}, {"subtask", Value("outline")}})),
      delegate(params({{"specialist", Value("ghost")}, {"subtask", Value("haunt")}})),
      delegate(params({{"specialist", Value(3)}, {"subtask", Value("x")}})),
      delegate(params({{"specialist", Value("writer")}})),
      FakeToolCall{"search", params({})},
      delegate(params({{"specialist", Value("bad")}, {"subtask", Value("try")}})),
      delegate(params({{"specialist", Value("errs")}, {"subtask", Value("try")}, {"extra", Value(true)}})),
  }));
  const SharedInfra infra = new_shared_infra();
  const DelegatorResult result = run_ok(delegator({"writer", "bad", "errs"}), infra, runner);
  EXPECT_EQ(result.task, "the task");
  EXPECT_EQ(result.answer, "done");

  // Comparing variants also compares which alternative they hold. An unknown or failing specialist
  // must come back as a Value, a normal result the coordinator can read, while a malformed call or
  // an unknown tool must come back as a string. The number 3 as specialist is treated like a
  // missing one, and the extra member in the last call does no harm.
  const std::vector<ToolResult> expected{
      Value("ok"),
      Value("Unknown specialist 'ghost'. Available: bad, errs, writer"),
      std::string("delegate requires 'specialist' parameter"),
      std::string("delegate requires 'subtask' parameter"),
      std::string("unknown tool: search"),
      Value("specialist 'bad' failed: agent 'bad' failed: Python agent error: no"),
      Value("specialist 'errs' failed: rate limited"),
  };
  EXPECT_EQ(coordinator_results(*runner), expected);
  // Seven calls leave four records: the two calls with a bad parameter and the call to "search"
  // are not logged. "ghost" is logged although no such specialist exists, because its call had
  // both parameters.
  EXPECT_EQ(result.delegations,
            (std::vector<DelegationRecord>{
                {"writer", "outline", "ok", true},
                {"ghost", "haunt", "Unknown specialist 'ghost'. Available: bad, errs, writer", false},
                {"bad", "try", "specialist 'bad' failed: agent 'bad' failed: Python agent error: no", false},
                {"errs", "try", "specialist 'errs' failed: rate limited", false},
            }));
  // Specialists are admitted and charged (the errored one spent tokens); the coordinator is not.
  EXPECT_EQ(infra.budget->agents_started(), 3u);
  // The 10 are those of "errs", whose output carried an error but still has to be paid for.
  EXPECT_EQ(infra.budget->input_tokens_used(), 10u);
  EXPECT_EQ(runner->prompt_of("writer"), "outline");
}

// Names the model sends come back quoted by their first 200 bytes and their length.
TEST(Delegator, LongNamesFromTheModelAreQuotedByAnExcerpt) {
  const std::string name(2'000'000, 'g');
  auto runner = std::make_shared<FakeAgentRunner>(script({
      delegate(params({{"specialist", Value(name)}, {"subtask", Value("haunt")}})),
      FakeToolCall{name, params({})},
  }));
  (void)run_ok(delegator({"writer"}), new_shared_infra(), runner);
  // The note on the length follows the closing quote in the first text; the second text has no
  // quotes at all.
  const std::vector<ToolResult> expected{
      Value("Unknown specialist '" + std::string(200, 'g') + "' (first 200 of 2000000 bytes). Available: writer"),
      std::string("unknown tool: " + std::string(200, 'g') + " (first 200 of 2000000 bytes)"),
  };
  EXPECT_EQ(coordinator_results(*runner), expected);
}

TEST(Delegator, ARefusingBudgetOrNoSpecialistsRunNoSpecialist) {
  const auto call = delegate(params({{"specialist", Value("writer")}, {"subtask", Value("outline")}}));
  auto runner = std::make_shared<FakeAgentRunner>(script({call, call}));
  // A cap of 0 refuses the first specialist. Were the coordinator counted, it would be refused as
  // well and the run could not reach its answer.
  const SharedInfra capped = with_budget(new_shared_infra(), BudgetLimits{.max_agents = 0});
  const DelegatorResult refused = run_ok(delegator({"writer"}), capped, runner);
  const std::string cap = "coordination budget agent cap reached: 0 of 0 agents already started";
  // The refusal arrives as a Value, so the coordinator can go on to its answer and make the second
  // call.
  EXPECT_EQ(coordinator_results(*runner), (std::vector<ToolResult>{Value(cap), Value(cap)}));
  // A refused call is still recorded, as one that did not succeed.
  EXPECT_EQ(refused.delegations.size(), 2u);
  EXPECT_FALSE(refused.delegations[0].succeeded);
  // No prompt for "writer" shows that the refusal came before the runner was asked.
  EXPECT_FALSE(runner->prompt_of("writer"));

  auto lonely = std::make_shared<FakeAgentRunner>(script({call}));
  const DelegatorResult none = run_ok(delegator({}), new_shared_infra(), lonely);
  // With no specialists the list is empty and the text ends in a space after the colon.
  EXPECT_EQ(coordinator_results(*lonely), (std::vector<ToolResult>{Value("Unknown specialist 'writer'. Available: ")}));

  // A coordinator that never delegates still gives a valid result, with an empty record.
  auto quiet = std::make_shared<FakeAgentRunner>(script({}));
  const DelegatorResult untouched = run_ok(delegator({"writer"}), new_shared_infra(), quiet);
  EXPECT_EQ(untouched.answer, "done");
  EXPECT_TRUE(untouched.delegations.empty());
}

TEST(Delegator, AFailingCoordinatorFailsTheRun) {
  auto runner = std::make_shared<FakeAgentRunner>([](const AgentSpec& spec, const std::string&) {
    return FakeReply{MultiError::agent_failed(spec.name, "boom")};
  });
  DelegatorOutcome outcome = kiv::testing::run(run_delegator(delegator({}), "t", new_shared_infra(), runner));
  ASSERT_FALSE(outcome.has_value());
  // The name shows twice because the runner's error text already begins with "agent 'coord'
  // failed" and the run wraps it once more. The error of an output, below, is bare text and so is
  // wrapped once.
  EXPECT_EQ(outcome.error().text(), "agent 'coord' failed: agent 'coord' failed: boom");

  // An output carrying an error is no answer either.
  auto errored = std::make_shared<FakeAgentRunner>([](const AgentSpec& spec, const std::string&) {
    FakeReply r = kiv::testing::answer(spec, "");
    r.result.value().error = "model fell over";
    return r;
  });
  DelegatorOutcome broken = kiv::testing::run(run_delegator(delegator({}), "t", new_shared_infra(), errored));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text(), "agent 'coord' failed: model fell over");
}

}  // namespace
}  // namespace kiv::multi
