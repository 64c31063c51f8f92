/*
 * Exercises the map-reduce pattern by running it against scripted fake agents and checking what it
 * returns and which prompts it sent. Every run goes through one helper that fixes the task text,
 * the mapper name "m" and the reducer name "r", so a fake can tell the two roles apart by name.
 * Mapper fakes cut the shared prompt head off to recover their item and choose a reply from it.
 * The tests cover result order, the concurrency bound, budget refusals and the ways a reducer can
 * fail.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kiv/multi/patterns/map_reduce.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/fake_agent_runner.hpp"

namespace kiv::multi {
namespace map_reduce_test {

using namespace std::chrono_literals;
using kiv::testing::FakeAgentRunner;
using kiv::testing::FakeReply;

// Must match the task "T" that the helper below passes in: the fakes drop this many characters
// from a mapper prompt, and a different head would leave them with the wrong item.
const std::string kItemPrefix = "T\n\nProcess this item: ";

// Runs the pattern to completion and returns its result. Each call gets fresh infra unless the
// test passes its own, so budget counts do not carry over between runs.
MapReduceResult map_reduce(std::vector<std::string> items, const std::shared_ptr<FakeAgentRunner>& runner,
                           const SharedInfra& infra = new_shared_infra(), std::size_t bound = 5) {
  const MapReduce pattern{agent_spec("m", ""), agent_spec("r", ""), bound};
  return kiv::testing::run(run(pattern, "T", std::move(items), runner, infra));
}

TEST(MapReduce, OutputsKeepItemOrderWhateverTheCompletionOrder) {
  const std::string long_answer = std::string(299, 'y') + "\xC3\xA9";  // 301 bytes, é over byte 300
  // Mappers are named by item index (m_0, m_1, ...), while the reducer keeps its plain name, so
  // anything other than "r" is handled as a mapper.
  auto runner = std::make_shared<FakeAgentRunner>([&](const AgentSpec& spec, const std::string& prompt) {
    if (spec.name == "r") return kiv::testing::answer(spec, "reduced");
    const std::string item = prompt.substr(kItemPrefix.size());
    // Two ways to fail: this one returns an error value, the next throws from inside the agent.
    // They surface with different error texts below.
    if (item == "bad") return FakeReply{MultiError::agent_failed(spec.name, "boom")};
    if (item == "throws") {
      FakeReply r = kiv::testing::answer(spec, "");
      r.throw_message = "kaput";
      return r;
    }
    FakeReply r = kiv::testing::answer(spec, item == "long" ? long_answer : "did " + item);
    r.delay = std::chrono::milliseconds(item == "first" ? 60 : item == "second" ? 30 : 0);  // reverse finish
    return r;
  });
  const MapReduceResult result = map_reduce({"first", "second", "bad", "throws", "long"}, runner);
  ASSERT_EQ(result.map_outputs.size(), 5u);
  std::vector<std::string> names;
  for (const auto& o : result.map_outputs) names.push_back(o.name);
  EXPECT_EQ(names, (std::vector<std::string>{"m_0", "m_1", "m_2", "m_3", "m_4"}));
  EXPECT_EQ(result.map_outputs[0].answer, "did first");
  EXPECT_EQ(result.map_outputs[2].error, "agent 'm_2' failed: boom");
  EXPECT_EQ(result.map_outputs[2].answer, "");
  EXPECT_EQ(result.map_outputs[3].error, "join error: kaput");
  EXPECT_EQ(result.map_outputs[4].answer, long_answer);  // whole in the output
  EXPECT_EQ(result.reduced_answer, "reduced");
  EXPECT_FALSE(result.error);  // failed mappers leave the reducer's answer standing
  // Only successful mappers get a line, yet the count still says 5. The long answer is cut to at
  // most 300 bytes without splitting a character: é fills bytes 300 and 301, so 299 remain.
  EXPECT_EQ(runner->prompt_of("r"),
            "Original task: T\n\nResults from 5 sub-agents:\n- [m_0] did first\n- [m_1] did second\n- [m_4] " +
                std::string(299, 'y') + "\n\nCombine these into a single coherent result.");
}

TEST(MapReduce, NeverMoreMappersInFlightThanTheBound) {
  auto runner = std::make_shared<FakeAgentRunner>([](const AgentSpec& spec, const std::string&) {
    FakeReply r = kiv::testing::answer(spec, "ok");
    // The delay keeps mappers running long enough to overlap; without it the check for more than
    // one in flight could fail.
    if (spec.name != "r") r.delay = 20ms;
    return r;
  });
  const MapReduceResult result = map_reduce(std::vector<std::string>(12, "x"), runner);
  EXPECT_EQ(result.map_outputs.size(), 12u);
  EXPECT_LE(runner->max_in_flight(), 5);
  EXPECT_GT(runner->max_in_flight(), 1);
  EXPECT_THROW(map_reduce({"x"}, runner, new_shared_infra(), 0), std::invalid_argument);
  // 12 mappers plus 1 reducer.
  EXPECT_EQ(runner->calls().size(), 13u);  // the refused run asked nobody
}

TEST(MapReduce, BudgetSkipsAndReducerFallbacks) {
  // Pass nullopt only where the reducer must never be asked, because the fake dereferences the
  // optional without checking it.
  auto answering = [](std::optional<FakeReply> reducer) {
    return std::make_shared<FakeAgentRunner>([=](const AgentSpec& spec, const std::string& prompt) {
      if (spec.name == "r") return *reducer;
      return kiv::testing::answer(spec, prompt.substr(kItemPrefix.size()));
    });
  };
  {
    BudgetLimits limits;
    // Three of the four mappers use up the cap, so both m_3 and the reducer are refused.
    limits.max_agents = 3;
    auto runner = answering(kiv::testing::answer(agent_spec("r", ""), "never"));
    const MapReduceResult result = map_reduce({"a", "b", "c", "d"}, runner, with_budget(new_shared_infra(), limits));
    EXPECT_EQ(result.map_outputs[3].name, "m_3");
    EXPECT_EQ(result.map_outputs[3].error, "coordination budget agent cap reached: 3 of 3 agents already started");
    EXPECT_EQ(result.reduced_answer, "- [m_0] a\n- [m_1] b\n- [m_2] c");
    EXPECT_FALSE(result.error);  // the lines stand in for the reducer
    EXPECT_FALSE(runner->prompt_of("r"));
  }
  {
    // Nothing admitted: no line can stand in for the refused reducer, and the result says so.
    BudgetLimits limits;
    limits.max_agents = 0;
    const MapReduceResult result = map_reduce({"a", "b"}, answering(std::nullopt), with_budget(new_shared_infra(), limits));
    EXPECT_EQ(result.reduced_answer, "");
    EXPECT_EQ(result.error, "reducer not run: coordination budget agent cap reached: 0 of 0 agents already started");
  }
  // A failed reducer leaves no answer; its error is carried in the result.
  FakeReply errored = kiv::testing::answer(agent_spec("r", ""), "half-baked");
  // The call itself succeeds here but its output carries an error; that counts as a failed reducer
  // and "half-baked" is dropped.
  errored.result.value().error = "model fell over";
  const std::vector<std::pair<FakeReply, std::string>> failures = {
      {FakeReply{MultiError::agent_failed("r", "Python agent error: boom")}, "agent 'r' failed: Python agent error: boom"},
      {errored, "agent 'r' failed: model fell over"},
  };
  for (const auto& [reducer, error] : failures) {
    const MapReduceResult result = map_reduce({"a"}, answering(reducer));
    EXPECT_EQ(result.map_outputs.size(), 1u);
    EXPECT_EQ(result.reduced_answer, "");
    EXPECT_EQ(result.error, error);
  }
  auto runner = answering(kiv::testing::answer(agent_spec("r", ""), "nothing"));
  const MapReduceResult empty = map_reduce({}, runner);
  EXPECT_TRUE(empty.map_outputs.empty());
  // With no items the reducer is still asked, and the empty list of lines leaves three newlines in
  // a row.
  EXPECT_EQ(runner->prompt_of("r"),
            "Original task: T\n\nResults from 0 sub-agents:\n\n\nCombine these into a single coherent result.");
}

}  // namespace
}  // namespace kiv::multi
