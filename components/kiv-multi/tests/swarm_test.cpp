/*
 * Runs swarms in parallel, sequential and debate mode against a fake runner that answers by agent
 * name, then checks the prompts sent, the output places, the store and the final summary. An agent
 * that fails or is refused keeps its place in the outputs with an error and is left out of the
 * summary. The summary is a synthesizer's answer when one runs and succeeds on two or more
 * answers, and otherwise a section per answer or the lone answer itself. Budget and event log are
 * read from the SharedInfra passed to the run, so tests that check them keep their own instance.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kiv/eventlog/event.hpp"
#include "kiv/json/json.hpp"
#include "kiv/multi/patterns/swarm.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/fake_agent_runner.hpp"

namespace kiv::multi {
namespace swarm_test {

using kiv::json::Value;
using kiv::testing::FakeAgentRunner;
using kiv::testing::FakeReply;

// Agents answer from a table by name; a missing name answers "{name} says hi".
struct Answers {
  std::map<std::string, FakeReply> replies;
  FakeReply operator()(const AgentSpec& spec, const std::string&) const {
    // Lookup is by the name the agent runs under, so a debate critic needs its own entry, such as
    // "a_critique", or it gets the default greeting.
    if (auto it = replies.find(spec.name); it != replies.end()) return it->second;
    return kiv::testing::answer(spec, spec.name + " says hi");
  }
};

// Builds a completed turn. Without `tokens` the output is not metered, which lets a test choose
// which agents show up in the event log and the budget.
FakeReply reply(std::string name, std::string answer, std::optional<TokenAccounting> tokens = std::nullopt) {
  AgentOutput output;
  output.name = std::move(name);
  output.answer = std::move(answer);
  output.tokens = tokens;
  return FakeReply{std::move(output)};
}

// The error's text reads "agent '{name}' failed: {error}", the form the expectations below spell
// out.
FakeReply failing(std::string name, std::string error) {
  return FakeReply{MultiError::agent_failed(std::move(name), std::move(error))};
}

// The second argument gives each agent the system prompt "be {name}", which turns up again at the
// head of a critic's prompt in debate mode.
std::vector<AgentSpec> specs(std::initializer_list<const char*> names) {
  std::vector<AgentSpec> out;
  for (const char* name : names) out.push_back(agent_spec(name, std::string("be ") + name));
  return out;
}

// A swarm whose agents all fail still returns a value and puts the reason in `error`, so the check
// for a value holds in those tests too.
SwarmResult run_ok(const Swarm& swarm, const std::string& task, const std::shared_ptr<FakeAgentRunner>& runner,
                   const SharedInfra& infra) {
  SwarmOutcome outcome = kiv::testing::run(run(swarm, task, runner, infra));
  EXPECT_TRUE(outcome.has_value());
  return std::move(outcome).value();
}

std::vector<std::string> names(const std::vector<AgentOutput>& outputs) {
  std::vector<std::string> out;
  for (const auto& output : outputs) out.push_back(output.name);
  return out;
}

// Counts the whole event log, so the figure covers every run made with the same `infra`, not just
// the latest.
std::size_t metered_events(const SharedInfra& infra) {
  auto log = infra.event_log->try_lock();
  return (*log)->events().size();
}

TEST(SwarmParallel, AgentsGetTheTaskAndKeepTheirPlacesStateAndUsage) {
  auto runner = std::make_shared<FakeAgentRunner>(Answers{{
      {"a", reply("a", "alpha", TokenAccounting{5, 2, 0.5, std::nullopt})},
      {"b", failing("b", "Python agent error: ValueError: no")},
      {"c", reply("c", "gamma")},
  }});
  const SharedInfra infra = new_shared_infra();
  const SwarmResult result = run_ok(Swarm{specs({"a", "b", "c"}), std::nullopt, SwarmMode::parallel}, "the task", runner, infra);
  EXPECT_EQ(result.task, "the task");
  EXPECT_EQ(names(result.outputs), (std::vector<std::string>{"a", "b", "c"}));
  for (const auto& call : runner->calls()) EXPECT_EQ(call.prompt, "the task");
  // The failed place holds the runner's error text and nothing else.
  EXPECT_EQ(result.outputs[1].error, "agent 'b' failed: Python agent error: ValueError: no");
  EXPECT_EQ(result.outputs[1].answer, "");
  EXPECT_FALSE(result.outputs[1].outcome);
  // Sections follow agent order and are joined by a blank line; `b` has no answer and gets no
  // section.
  EXPECT_EQ(result.final_summary, "## a\nalpha\n\n## c\ngamma");
  EXPECT_FALSE(result.error);  // one failed agent does not fail the swarm
  EXPECT_EQ(infra.state->store_get("agent.a.answer"), Value("alpha"));
  EXPECT_EQ(infra.state->store_get("agent.c.answer"), Value("gamma"));
  EXPECT_FALSE(infra.state->store_get("agent.b.answer"));
  EXPECT_EQ(infra.state->journal_since(0).front().action_id, "swarm.a");
  // Only the output with tokens is metered.
  EXPECT_EQ(metered_events(infra), 1u);
  EXPECT_EQ(infra.budget->input_tokens_used(), 5u);
  // The failed agent counts as started too, although it used no tokens.
  EXPECT_EQ(infra.budget->agents_started(), 3u);
}

TEST(SwarmParallel, TurnsOverlapAndAThrowingTurnIsAJoinError) {
  auto runner = std::make_shared<FakeAgentRunner>([](const AgentSpec& spec, const std::string&) {
    FakeReply r = kiv::testing::answer(spec, "done");
    // The shared delay keeps the earlier turns open while the later ones start, so ten workers and
    // the thrower give a peak of 11. Turns run one after another would peak at 1.
    r.delay = std::chrono::milliseconds(100);
    // An exception takes another path than an error result: it comes back as "join error:
    // exploded", without the "agent 'thrower' failed" frame, and the swarm still finishes.
    if (spec.name == "thrower") r.throw_message = "exploded";
    return r;
  });
  std::vector<AgentSpec> agents;
  for (int i = 0; i < 10; ++i) agents.push_back(agent_spec("w" + std::to_string(i), ""));
  agents.push_back(agent_spec("thrower", ""));
  const SwarmResult result = run_ok(Swarm{agents, std::nullopt, SwarmMode::parallel}, "t", runner, new_shared_infra());
  EXPECT_EQ(runner->max_in_flight(), 11);
  EXPECT_EQ(result.outputs.back().name, "thrower");
  EXPECT_EQ(result.outputs.back().error, "join error: exploded");
}

TEST(SwarmParallel, TheAgentCapSkipsTheThirdAndRefusesTheSynthesizer) {
  auto runner = std::make_shared<FakeAgentRunner>(Answers{});
  // Agents `a` and `b` use both starts. `c` is refused, and so is the synthesizer, which falls
  // under the same cap, so the summary falls back to the two sections.
  const SharedInfra infra = with_budget(new_shared_infra(), kiv::json::read<BudgetLimits>(R"({"max_agents":2})"));
  const SwarmResult result =
      run_ok(Swarm{specs({"a", "b", "c"}), agent_spec("synth", ""), SwarmMode::parallel}, "t", runner, infra);
  ASSERT_EQ(result.outputs.size(), 3u);
  EXPECT_EQ(result.outputs[2].error, "coordination budget agent cap reached: 2 of 2 agents already started");
  // A refused place has its outcome set, while the place of a failed turn has none, as the first
  // test shows.
  ASSERT_TRUE(result.outputs[2].outcome);
  EXPECT_EQ(result.final_summary, "## a\na says hi\n\n## b\nb says hi");
  EXPECT_EQ(runner->calls().size(), 2u);
  EXPECT_FALSE(runner->prompt_of("synth"));
}

TEST(SwarmSequential, EachPromptCarriesTheFindingsBeforeIt) {
  // An answer is quoted in the next prompt up to 300 bytes. Here byte 300 is the first half of the
  // two-byte character after 299 x's, so the cut moves back to 299 rather than split it. The store
  // and the summary keep the full text.
  const std::string long_answer = std::string(299, 'x') + "\xC3\xA9" + "rest";
  auto runner = std::make_shared<FakeAgentRunner>(Answers{{
      {"first", failing("first", "down")},
      {"second", reply("second", long_answer)},
  }});
  const SharedInfra infra = new_shared_infra();
  const SwarmResult result =
      run_ok(Swarm{specs({"first", "second", "third"}), std::nullopt, SwarmMode::sequential}, "T", runner, infra);
  EXPECT_EQ(runner->prompt_of("first"), "T");
  // A failed first agent: the frame stays, with no lines.
  EXPECT_EQ(runner->prompt_of("second"), "T\n\nPrior agents' findings:\n");
  EXPECT_EQ(runner->prompt_of("third"), "T\n\nPrior agents' findings:\n- second: " + std::string(299, 'x'));
  EXPECT_EQ(result.outputs[0].error, "agent 'first' failed: down");
  EXPECT_EQ(infra.state->store_get("agent.second.answer"), Value(long_answer));
  EXPECT_EQ(result.final_summary, "## second\n" + long_answer + "\n\n## third\nthird says hi");
}

TEST(SwarmSequential, RefusedAgentsDoNotRun) {
  auto runner = std::make_shared<FakeAgentRunner>(Answers{});
  // A cap of 0 is a real limit and not "unlimited": both agents are refused before they run. The
  // result's error then joins each agent's name and reason with "; ".
  const SharedInfra infra = with_budget(new_shared_infra(), kiv::json::read<BudgetLimits>(R"({"max_agents":0})"));
  const SwarmResult result = run_ok(Swarm{specs({"a", "b"}), std::nullopt, SwarmMode::sequential}, "T", runner, infra);
  EXPECT_TRUE(runner->calls().empty());
  EXPECT_EQ(result.final_summary, "[no agent produced an answer]");
  EXPECT_EQ(result.error,
            "no agent produced an answer: a: coordination budget agent cap reached: 0 of 0 agents already started; "
            "b: coordination budget agent cap reached: 0 of 0 agents already started");
  EXPECT_TRUE(infra.state->store_keys().empty());
  EXPECT_EQ(result.outputs[1].error, "coordination budget agent cap reached: 0 of 0 agents already started");
}

TEST(SwarmParallel, EveryAgentFailingIsReportedInTheResult) {
  auto runner = std::make_shared<FakeAgentRunner>(Answers{{
      {"a", failing("a", "Python agent error: RuntimeError: down")},
      {"b", reply("b", "")},
  }});
  // An empty answer counts as no answer, so `b` is listed with "empty answer" although its turn
  // succeeded. One runner serves both modes, so the check after the loop shows that the
  // synthesizer ran in neither.
  for (const SwarmMode mode : {SwarmMode::parallel, SwarmMode::sequential}) {
    const SwarmResult result = run_ok(Swarm{specs({"a", "b"}), agent_spec("synth", ""), mode}, "t", runner, new_shared_infra());
    EXPECT_EQ(result.final_summary, "[no agent produced an answer]");
    EXPECT_EQ(result.error, "no agent produced an answer: a: agent 'a' failed: Python agent error: RuntimeError: down; "
                            "b: empty answer");
  }
  EXPECT_FALSE(runner->prompt_of("synth"));
}

TEST(SwarmDebate, CritiquesSeeTheOtherAnswersInOrder) {
  auto runner = std::make_shared<FakeAgentRunner>(Answers{{
      {"a", reply("a", "A1")},
      {"b", reply("b", "B1" + std::string(400, 'y'))},
      {"a_critique", reply("a_critique", "A2")},
      {"b_critique", reply("b_critique", "B2")},
  }});
  const SharedInfra infra = new_shared_infra();
  std::vector<AgentSpec> agents = specs({"a", "b"});
  // Set on the first agent to show that its critic inherits tools and turn limit along with the
  // system prompt.
  agents[0].tools = {"search"};
  agents[0].max_turns = 4;
  // Each agent answers once and then runs again as "{name}_critique", so two agents fill four
  // places, first answers before critiques. The other answers go into the critic's system prompt,
  // cut at 300 bytes ("B1" and 298 y's), while its prompt is still the bare task.
  const SwarmResult result = run_ok(Swarm{agents, std::nullopt, SwarmMode::debate}, "Q", runner, infra);
  EXPECT_EQ(names(result.outputs), (std::vector<std::string>{"a", "b", "a_critique", "b_critique"}));
  for (const char* key : {"agent.a.answer", "agent.b.answer", "agent.a_critique.answer", "agent.b_critique.answer"}) {
    EXPECT_TRUE(infra.state->store_get(key)) << key;
  }
  // The local copy gives begin and end the same container and keeps `critic` valid for the checks
  // below.
  const auto calls = runner->calls();
  const auto critic = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.spec.name == "a_critique"; });
  ASSERT_NE(critic, calls.end());
  EXPECT_EQ(critic->spec.system_prompt,
            "be a\n\nOriginal task: Q\n\nOther agents' answers:\n- b: B1" + std::string(298, 'y') + "\n\nCritique these answers and provide your "
            "improved response.");
  EXPECT_EQ(critic->spec.tools, std::vector<std::string>{"search"});
  EXPECT_EQ(critic->spec.max_turns, 4u);
  EXPECT_EQ(critic->prompt, "Q");
}

TEST(SwarmDebate, AgentsWithEqualNamesDoNotSeeEachOther) {
  auto runner = std::make_shared<FakeAgentRunner>(Answers{});
  // A critic leaves out answers by agent name, not by place. Both agents are called "twin", so
  // each critic's list is empty and the blank lines around it meet.
  const SwarmResult result =
      run_ok(Swarm{specs({"twin", "twin"}), std::nullopt, SwarmMode::debate}, "Q", runner, new_shared_infra());
  ASSERT_EQ(result.outputs.size(), 4u);
  for (const auto& call : runner->calls()) {
    if (call.spec.name == "twin_critique") {
      EXPECT_NE(call.spec.system_prompt.find("answers:\n\n\nCritique"), std::string::npos);
    }
  }
}

TEST(Synthesis, TheSummaryFollowsTheCountingOutputs) {
  const std::string long_answer = std::string(600, 'z');
  auto runner = std::make_shared<FakeAgentRunner>(Answers{{
      {"a", reply("a", long_answer)},
      {"synth", reply("synth", "merged", TokenAccounting{1, 1, 0.0, std::nullopt})},
  }});
  // Shared by all three runs, so the final count of one metered event covers them together.
  const SharedInfra infra = new_shared_infra();
  // No agents at all.
  EXPECT_EQ(run_ok(Swarm{{}, agent_spec("synth", ""), SwarmMode::parallel}, "T", runner, infra).final_summary,
            "[no agent produced an answer]");
  // One answer: the synthesizer does not run.
  EXPECT_EQ(run_ok(Swarm{specs({"b"}), agent_spec("synth", ""), SwarmMode::parallel}, "T", runner, infra).final_summary,
            "b says hi");
  // Has to come before the next run, which does start the synthesizer on the same runner.
  EXPECT_FALSE(runner->prompt_of("synth"));
  // Two: the synthesizer's prompt quotes 500 bytes of each answer.
  const SwarmResult merged = run_ok(Swarm{specs({"a", "b"}), agent_spec("synth", ""), SwarmMode::parallel}, "T", runner, infra);
  EXPECT_EQ(merged.final_summary, "merged");
  EXPECT_EQ(runner->prompt_of("synth"), "Original task: T\n\nAgent outputs:\n- a: " + std::string(500, 'z') +
                                            "\n- b: b says hi\n\nSynthesize these into a single coherent answer.");
  // The synthesizer's usage is metered; its output is not an agent place.
  EXPECT_EQ(merged.outputs.size(), 2u);
  EXPECT_EQ(metered_events(infra), 1u);
}

TEST(Synthesis, AFailedOrErroredSynthesizerFallsBackToTheSections) {
  AgentOutput errored;
  errored.name = "synth";
  // The text is not empty, so the test shows that an error on the output outweighs a
  // usable-looking answer.
  errored.answer = "half a summary";
  errored.error = "ran out of turns";
  const std::pair<FakeReply, const char*> cases[] = {
      {FakeReply{errored}, "an output carrying an error"},
      {failing("synth", "boom"), "a failed turn"},
  };
  for (const auto& [synth, label] : cases) {
    SCOPED_TRACE(label);
    auto runner = std::make_shared<FakeAgentRunner>(Answers{{{"synth", synth}}});
    const SwarmResult result =
        run_ok(Swarm{specs({"a", "b"}), agent_spec("synth", ""), SwarmMode::parallel}, "T", runner, new_shared_infra());
    EXPECT_EQ(result.final_summary, "## a\na says hi\n\n## b\nb says hi");
  }
}

}  // namespace
}  // namespace kiv::multi
