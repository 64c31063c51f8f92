// Steps: loops, fan-outs, sub-workflows, patterns, delivery.
#include <gtest/gtest.h>

#include <chrono>

#include "run_fixtures.hpp"

namespace kiv::workflow {
namespace steps_test {

using namespace testing;
using kiv::json::Value;

Value at(const WorkflowState& state, const std::string& key) {
  const auto it = state.find(key);
  return it == state.end() ? Value("<missing>") : it->second;
}

StepResult step_of(const WorkflowEngine& engine, const std::string& step_text, const WorkflowState& state = {},
                   std::string id = "s") {
  const StageStep step = kiv::json::read<StageStep>(step_text);
  return kiv::testing::run(execute_step(engine, state, std::move(id), step));
}

std::string step_error(const StepResult& result) {
  return !result ? result.error().text() : std::string("<ok>");
}

TEST(Loop, RunsUntilItsConditionsHoldAndKeepsBodyKeysToItself) {
  const WorkflowEngine engine = echo_engine();
  const std::string body = write_step("k", "1", R"({"inner":1})");
  struct Case {
    std::string until;
    std::uint32_t iterations;
    bool satisfied;
  };
  const Case cases[] = {
      {"[]", 3, false},
      {R"([{"key":"stage.s.iteration","operator":"gte","value":2}])", 2, true},
      {R"([{"key":"stage.s.body.answer","operator":"exists"}])", 3, false},  // the answer key uses the loop's id
      {R"([{"key":"inner","operator":"exists"}])", 1, true},                 // body keys are seen by "until"
  };
  for (const Case& c : cases) {
    const std::string text =
        fmt::format(R"({{"type":"loop_until","body":{},"until":{},"max_iterations":3}})", body, c.until);
    StepResult result = step_of(engine, text);
    ASSERT_TRUE(result.has_value()) << step_error(result);
    const auto& outcome = result.value();
    const auto& loop = std::get<output::Loop>(outcome.output.base());
    EXPECT_EQ(loop.iterations, c.iterations) << c.until;
    EXPECT_EQ(loop.satisfied, c.satisfied) << c.until;
    EXPECT_EQ(loop.iterations_output.size(), c.iterations);
    EXPECT_EQ(outcome.answer, "\"written: k\"");
    EXPECT_EQ(outcome.state_updates.size(), 2u);  // only the loop's answer and iteration keys
    EXPECT_EQ(at(outcome.state_updates, "stage.s.iteration"), Value(c.iterations));
  }
  EXPECT_EQ(step_error(step_of(engine, fmt::format(R"({{"type":"loop_until","body":{},"max_iterations":0}})", body))),
            "stage 's' failed: loop_until requires max_iterations >= 1");
}

// The same step as a runtime task (a strand) and straight on the runtime's multi-threaded executor.
TEST(ForEach, RunsAtMostTheBoundAtOnceAndAnswersInItemOrder) {
  for (const bool bare : {false, true}) {
    SCOPED_TRACE(bare ? "on the bare executor" : "on a task");
    auto runner = std::make_shared<kiv::testing::FakeAgentRunner>([](const multi::AgentSpec& spec, const std::string& prompt) {
      auto reply = kiv::testing::answer(spec, "done " + prompt);
      reply.delay = std::chrono::milliseconds(30);
      return reply;
    });
    const WorkflowEngine engine = new_workflow_engine(runner);
    const std::string text = fmt::format(R"({{"type":"for_each","items_from":"xs","body":{},"max_concurrent":4}})",
                                         agent_step("a", "{{item}}#{{index}}"));
    const WorkflowState state = state_of(R"({"xs":["a",{"k":1},2,"d","e","f","g","h","i","j"]})");
    const StageStep step = kiv::json::read<StageStep>(text);
    StepResult result = bare ? kiv::testing::start_on_bare_executor(execute_step(engine, state, "s", step)).get()
                             : kiv::testing::run(execute_step(engine, state, "s", step));
    ASSERT_TRUE(result.has_value()) << step_error(result);
    const auto& outcome = result.value();
    EXPECT_LE(runner->max_in_flight(), 4);
    EXPECT_GE(runner->max_in_flight(), 2);
    EXPECT_EQ(outcome.answer, "10 item(s) processed");
    EXPECT_EQ(at(outcome.state_updates, "foreach.s.count"), Value(10));
    EXPECT_EQ(at(outcome.state_updates, "foreach.s.1.item"), Value(R"({"k":1})"));
    EXPECT_EQ(at(outcome.state_updates, "foreach.s.2.item"), Value("2"));
    EXPECT_EQ(at(outcome.state_updates, "foreach.s.1.answer"), Value(R"(done {"k":1}#1)"));
    const auto& each = std::get<output::ForEach>(outcome.output.base());
    ASSERT_EQ(each.outputs.size(), 10u);
    EXPECT_EQ(std::get<output::Pattern>(each.outputs[9].base()).final_answer, "done j#9");
  }
}

TEST(ForEach, EveryBodyRunsAndTheFirstFailureInItemOrderWins) {
  const WorkflowEngine engine = echo_engine();
  for (int i = 0; i < 10; ++i) {
    if (i != 3 && i != 7) engine.infra.state->store_set(fmt::format("ok.{}", i), Value(true), "setup");
  }
  // Each body asserts its item's key and then records that it ran.
  const std::string body = R"({"type":"proposal","proposal":{"id":"p","actions":[)"
                           R"({"id":"r","type":"state_write","parameters":{"key":"ran.{{item}}","value":1}},)"
                           R"({"id":"a","type":"assertion","parameters":{"key":"ok.{{item}}","expected":true}}]}})";
  for (const char* bound : {"0", "4"}) {
    const std::string text =
        fmt::format(R"({{"type":"for_each","items_from":"xs","body":{},"max_concurrent":{}}})", body, bound);
    const StepResult result = step_of(engine, text, state_of(R"({"xs":[0,1,2,3,4,5,6,7,8,9]})"));
    EXPECT_EQ(step_error(result), "stage 'proposal' failed: assertion failed: state['ok.3'] = null, expected true");
    // Items after the failed ones ran too (a failed proposal keeps none of its own writes).
    for (int i = 0; i < 10; ++i) {
      if (i == 3 || i == 7) continue;
      EXPECT_TRUE(engine.infra.state->store_get(fmt::format("ran.{}", i))) << i;
    }
  }
  // No array under the key: nothing runs.
  for (const char* state : {R"({"xs":{"a":1}})", R"({"xs":"abc"})", "{}"}) {
    const StepResult result = step_of(engine, fmt::format(R"({{"type":"for_each","items_from":"xs","body":{}}})", body),
                                      state_of(state));
    ASSERT_TRUE(result.has_value()) << state;
    EXPECT_EQ(result.value().answer, "0 item(s) processed");
  }
}

TEST(SubWorkflow, RunsIsolatedAndRefusesGatesAndFailures) {
  const WorkflowEngine engine = echo_engine();
  const std::string inner_ok = workflow_text(stage("a", agent_step("x", "inner")), "", R"(,"goal":"G2")");
  const std::string text = fmt::format(R"({{"type":"sub_workflow","workflow":{}}})", inner_ok);
  const StepResult result = step_of(engine, text, state_of(R"({"outer":1})"));
  ASSERT_TRUE(result.has_value()) << step_error(result);
  const auto& outcome = result.value();
  EXPECT_EQ(outcome.answer, "x:Overall goal: G2\n\nCurrent step: inner");  // the nested run's own goal
  EXPECT_TRUE(outcome.state_updates.empty());
  const auto& nested = *std::get<output::SubWorkflow>(outcome.output.base()).result;
  EXPECT_FALSE(nested.final_state.contains("outer"));

  const std::string gate = R"({"type":"approval","prompt":"ok?","output_key":"r"})";
  struct Case {
    std::string inner;
    std::string error;
  };
  const Case cases[] = {
      {workflow_text(stage("a", gate)), "approval gates inside sub-workflows are not yet supported (stage 'wf')"},
      {workflow_text(stage("a", failing_step())), "stage 'sub_workflow' failed: sub-workflow failed"},
      {workflow_text(stage("a", gate), "", "", "zz"), "no start stage defined"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(step_error(step_of(engine, fmt::format(R"({{"type":"sub_workflow","workflow":{}}})", c.inner))), c.error);
  }
  EXPECT_EQ(step_error(step_of(engine, gate)),
            "stage 'approval' failed: an approval gate cannot be executed as a step, loop/foreach body, or compensation");
}

std::string agents(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + agent_text(fmt::format("g{}", i));
  return "[" + out + "]";
}

std::string pattern(std::string_view kind, int n, std::string_view config = "{}") {
  return fmt::format(R"({{"type":"pattern","pattern":"{}","task":"T","agents":{},"config":{}}})", kind, agents(n),
                     config);
}

TEST(PatternStep, EveryKindRunsAsAStageAndCountsAreCheckedFirst) {
  struct Case {
    std::string step;
    std::string answer_or_error;
  };
  const Case cases[] = {
      {pattern("swarm_sequential", 2), ""},
      {pattern("swarm_parallel", 2), ""},
      {pattern("swarm_debate", 2), ""},
      {pattern("pipeline", 2), "g1:"},
      {pattern("supervisor", 2), ""},
      {pattern("delegator", 0), "main:"},
      {pattern("map_reduce", 2, R"({"items":["i1"]})"), "g1:"},
      {pattern("vote", 3), ""},
      {pattern("fleet", 3), "3 succeeded, 0 failed"},
      {pattern("tournament", 3), ""},
      {pattern("adversarial_review", 1), "FAIL (no work to review \xE2\x80\x94 missing or empty review_key)"},
      {pattern("map_reduce", 1), "stage 'map_reduce' failed: requires at least 2 agents (mapper + reducer)"},
      {pattern("map_reduce", 2, R"({"max_concurrent":0})"), "stage 'map_reduce' failed: max_concurrent must be at least 1"},
      {pattern("adversarial_review", 0), "stage 'adversarial_review' failed: requires a reviewer agent (agents[0])"},
      {pattern("tournament", 2), "stage 'tournament' failed: requires at least 3 agents (>=2 competitors + 1 judge)"},
      {pattern("supervisor", 0), "stage 'supervisor' failed: requires a supervisor agent (at least 1 agent)"},
  };
  auto runner = std::make_shared<kiv::testing::FakeAgentRunner>([](const multi::AgentSpec& spec, const std::string& prompt) {
    return kiv::testing::answer(spec, spec.name + ":" + prompt.substr(0, 12));
  });
  const WorkflowEngine engine = new_workflow_engine(runner);
  for (const Case& c : cases) {
    const std::size_t calls_before = runner->calls().size();
    const StepResult result = step_of(engine, c.step);
    if (c.answer_or_error.rfind("stage '", 0) == 0) {
      EXPECT_EQ(step_error(result), c.answer_or_error);
      EXPECT_EQ(runner->calls().size(), calls_before) << c.step;  // refused before any agent ran
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.step << ": " << step_error(result);
    EXPECT_EQ(result.value().answer.substr(0, c.answer_or_error.size()), c.answer_or_error) << c.step;
  }
}

TEST(PatternStep, APatternThatEndsWithoutAnAnswerFailsItsStageWithWhy) {
  // g0 answers, except in the patterns where every agent fails; the others always fail.
  auto runner = std::make_shared<kiv::testing::FakeAgentRunner>([](const multi::AgentSpec& spec, const std::string& prompt) {
    if (spec.name == "g0" && prompt.find("everyone fails") == std::string::npos) return kiv::testing::answer(spec, "fine");
    return kiv::testing::FakeReply{multi::MultiError::agent_failed(spec.name, "Python agent error: boom")};
  });
  const WorkflowEngine engine = new_workflow_engine(runner);
  const std::pair<std::string, std::string> cases[] = {
      {pattern("map_reduce", 2, R"({"items":["i1"]})"),
       "stage 'map_reduce' failed: agent 'g1' failed: Python agent error: boom"},
      {pattern("pipeline", 2), "stage 'pipeline' failed: last stage 'g1' failed: agent 'g1' failed: Python agent error: boom"},
      {R"({"type":"pattern","pattern":"vote","task":"everyone fails","agents":)" + agents(2) + R"(,"config":{}})",
       "stage 'vote' failed: no voter produced an answer: g0: agent 'g0' failed: Python agent error: boom; "
       "g1: agent 'g1' failed: Python agent error: boom"},
      {R"({"type":"pattern","pattern":"swarm_parallel","task":"everyone fails","agents":)" + agents(1) + R"(,"config":{}})",
       "stage 'swarm_parallel' failed: no agent produced an answer: g0: agent 'g0' failed: Python agent error: boom"},
      {R"({"type":"pattern","pattern":"tournament","task":"everyone fails","agents":)" + agents(3) + R"(,"config":{}})",
       "stage 'tournament' failed: no competitor produced an answer: g0: agent 'g0' failed: Python agent error: boom; "
       "g1: agent 'g1' failed: Python agent error: boom"},
  };
  for (const auto& [step, error] : cases) EXPECT_EQ(step_error(step_of(engine, step)), error) << step;
  // One failing voter among answering ones is no failure.
  const StepResult voted = step_of(engine, pattern("vote", 2));
  ASSERT_TRUE(voted.has_value()) << step_error(voted);
  EXPECT_EQ(voted.value().answer, "fine");
}

TEST(PatternStep, ReviewKeysAndALargeRoundCountThatSaturates) {
  auto runner = std::make_shared<kiv::testing::FakeAgentRunner>([](const multi::AgentSpec& spec, const std::string& prompt) {
    if (spec.name == "g1" && prompt.find("Round 2") != std::string::npos) return kiv::testing::answer(spec, "APPROVED fine");
    return kiv::testing::answer(spec, "more");
  });
  const WorkflowEngine engine = new_workflow_engine(runner);
  // 2^32 + 1: its low 32 bits would allow one round, which never reaches the approval.
  const StepResult supervised = step_of(engine, pattern("supervisor", 2, R"({"max_rounds":4294967297})"));
  ASSERT_TRUE(supervised.has_value()) << step_error(supervised);
  EXPECT_EQ(supervised.value().answer, "fine");

  const StepResult review = step_of(engine, pattern("adversarial_review", 1, R"({"review_key":"work"})"),
                                    state_of(R"({"work":"  "})"), "rv");
  ASSERT_TRUE(review.has_value());
  const auto& updates = review.value().state_updates;
  EXPECT_EQ(at(updates, "stage.rv.review_passed"), Value(false));
  EXPECT_EQ(at(updates, "stage.rv.review_blockers"), Value(1));
  EXPECT_EQ(at(updates, "stage.rv.review_inconclusive"), Value(false));
}

std::string sink(std::string_view id, bool ok) {
  const std::string action = ok ? R"({"id":"w","type":"state_write","parameters":{"key":"d.{{payload}}","value":1}})"
                                : R"({"id":"a","type":"assertion","parameters":{"key":"never","expected":1}})";
  return fmt::format(R"({{"id":"{}","actions":[{}]}})", id, action);
}

TEST(Deliver, RunsEverySinkAndKeepsTheResultsWhenAllFail) {
  const WorkflowEngine engine = echo_engine();
  const std::string some = fmt::format(R"({{"type":"deliver","sinks":[{},{},{}],"payload_key":"p"}})", sink("s1", true),
                                       sink("s2", false), sink("s3-{{payload}}", true));
  const StepResult result = step_of(engine, some, state_of(R"({"p":"x"})"));
  ASSERT_TRUE(result.has_value()) << step_error(result);
  const auto& outcome = result.value();
  EXPECT_EQ(outcome.answer, "delivered to 2/3 sink(s)");
  EXPECT_EQ(at(outcome.state_updates, "stage.s.failed_count"), Value(1));
  const auto& sinks = std::get<output::Deliver>(outcome.output.base()).results;
  ASSERT_EQ(sinks.size(), 3u);
  EXPECT_EQ(sinks[2].sink_id, "s3-{{payload}}");
  EXPECT_FALSE(sinks[1].ok);
  EXPECT_TRUE(engine.infra.state->store_get("d.x"));

  // Both sinks fail at the top level: the stage fails and its output keeps both results.
  const std::string none =
      fmt::format(R"({{"type":"deliver","sinks":[{},{}]}})", sink("s1", false), sink("s2", false));
  const WorkflowResult run = completed_run(engine, workflow_of(workflow_text(stage("a", none))));
  EXPECT_EQ(run.status, WorkflowStatus::failed);
  const std::string why = "assertion failed: state['never'] = null, expected 1";
  EXPECT_EQ(run.stages[0].error, fmt::format("stage 'a' failed: all 2 delivery sink(s) failed: s1: {}; s2: {}", why, why));
  EXPECT_EQ(std::get<output::Deliver>(run.stages[0].output.base()).results.size(), 2u);
}

}  // namespace
}  // namespace kiv::workflow

