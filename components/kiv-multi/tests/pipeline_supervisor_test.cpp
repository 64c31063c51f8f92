/*
 * Exercises the pipeline and supervisor patterns against scripted fake agents, checking results,
 * prompts and the answers left in the shared state store. Small helpers build replies, agent lists
 * and capped budgets, then run a pattern with the task "T" and unwrap its outcome. Pipeline tests
 * follow how findings pass from stage to stage and what a failing last stage reports. Supervisor
 * tests follow the loop of worker round, boss verdict and feedback until approval, the round
 * limit, a refused budget or a boss failure ends it.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/json/json.hpp"
#include "kiv/multi/patterns/pipeline.hpp"
#include "kiv/multi/patterns/supervisor.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/fake_agent_runner.hpp"

namespace kiv::multi {
namespace pipeline_supervisor_test {

using kiv::testing::FakeAgentRunner;
using kiv::testing::FakeReply;

// With with_error set, the agent call still succeeds and keeps its answer, but the output carries
// an error. That is a separate path from failing(), which yields no output at all.
FakeReply reply(const AgentSpec& spec, std::string answer, bool with_error = false) {
  FakeReply out = kiv::testing::answer(spec, std::move(answer));
  if (with_error) out.result.value().error = "went wrong";
  return out;
}

FakeReply failing(const AgentSpec& spec) { return FakeReply{MultiError::agent_failed(spec.name, "boom")}; }

// Keeps the given order and repeats, which matters because pipeline stages run in list order and
// one test uses the same name twice.
std::vector<AgentSpec> specs(std::initializer_list<const char*> names) {
  std::vector<AgentSpec> out;
  for (const char* name : names) out.push_back(agent_spec(name, ""));
  return out;
}

// The budget counts agents started, so capped(1) admits the first agent and refuses the second.
SharedInfra capped(std::uint32_t max_agents) {
  BudgetLimits limits;
  limits.max_agents = max_agents;
  return with_budget(new_shared_infra(), limits);
}

PipelineResult pipeline(const std::vector<AgentSpec>& stages, const std::shared_ptr<FakeAgentRunner>& runner,
                        const SharedInfra& infra = new_shared_infra()) {
  auto outcome = kiv::testing::run(run_pipeline_pattern(PipelinePattern{stages}, "T", runner, infra));
  // EXPECT rather than ASSERT, since ASSERT macros only work in functions returning void. A stage
  // failure is still a value here; it shows up inside the result.
  EXPECT_TRUE(outcome.has_value());
  return std::move(outcome).value();
}

TEST(Pipeline, StagesSeeEarlierFindingsAndTheLastStageAnswers) {
  const std::string long_answer = std::string(299, 'x') + "\xC3\xA9" + "tail";  // byte 300 inside é
  // Stage "a" appears twice. Only the first sees the bare task, so the prompt check gives it the
  // long answer, and the second falls through to "final a".
  auto runner = std::make_shared<FakeAgentRunner>([&](const AgentSpec& spec, const std::string& prompt) {
    if (spec.name == "a" && prompt == "T") return reply(spec, long_answer);
    if (spec.name == "b") return failing(spec);
    return reply(spec, "final " + spec.name);
  });
  const SharedInfra infra = new_shared_infra();
  const PipelineResult result = pipeline(specs({"a", "b", "a", "c"}), runner, infra);
  EXPECT_EQ(result.task, "T");
  ASSERT_EQ(result.stages.size(), 4u);
  EXPECT_EQ(result.stages[0].answer, long_answer);  // whole in the output
  EXPECT_EQ(result.final_answer, "final c");
  EXPECT_FALSE(result.error);  // a failed middle stage does not fail the pipeline
  const auto calls = runner->calls();
  EXPECT_EQ(calls[0].prompt, "T");
  const std::string first_line = "- a: " + std::string(299, 'x');
  // The finding is cut to at most 300 bytes on a character boundary: é covers bytes 300 and 301,
  // so the line holds 299 x's and neither é nor "tail".
  EXPECT_EQ(calls[1].prompt, "T\n\nPrior agents' findings:\n" + first_line);
  // The failed stage gives no line; a repeated name gives its own line.
  EXPECT_EQ(calls[3].prompt, "T\n\nPrior agents' findings:\n" + first_line + "\n- a: final a");
  // Stored answers are keyed by agent name, so the second "a" replaced the first one's entry.
  EXPECT_EQ(infra.state->store_get("agent.a.answer")->as_string(), "final a");
}

TEST(Pipeline, FinalAnswerIsEmptyUnlessTheLastStageAnsweredAndAFailedLastStageIsReported) {
  // One way for the last stage to end, with the error the pipeline should then report.
  struct Case {
    const char* name;
    std::function<FakeReply(const AgentSpec&)> last;
    // 0 means no cap here: the loop uses plain infra for it, not a budget admitting nobody.
    std::uint32_t cap;
    std::optional<std::string> error;
  };
  // An empty answer alone is no failure, so that row expects no error. In the budget row "first"
  // takes the single slot and "last" is refused before its reply is used.
  const Case cases[] = {
      {"last fails", [](const AgentSpec& s) { return failing(s); }, 0,
       "last stage 'last' failed: agent 'last' failed: boom"},
      {"last empty", [](const AgentSpec& s) { return reply(s, ""); }, 0, std::nullopt},
      {"last carries an error", [](const AgentSpec& s) { return reply(s, "text", true); }, 0,
       "last stage 'last' failed: went wrong"},
      {"last refused by the budget", [](const AgentSpec& s) { return reply(s, "never"); }, 1,
       "last stage 'last' failed: coordination budget agent cap reached: 1 of 1 agents already started"},
  };
  for (const Case& c : cases) {
    auto runner = std::make_shared<FakeAgentRunner>([&](const AgentSpec& spec, const std::string&) {
      return spec.name == "first" ? reply(spec, "early") : c.last(spec);
    });
    const SharedInfra infra = c.cap > 0 ? capped(c.cap) : new_shared_infra();
    const PipelineResult result = pipeline(specs({"first", "last"}), runner, infra);
    // Even a refused stage gets its own entry, so the count stays 2 in all rows.
    EXPECT_EQ(result.stages.size(), 2u) << c.name;
    EXPECT_EQ(result.final_answer, "") << c.name;
    EXPECT_EQ(result.error, c.error) << c.name;
  }
  auto runner = std::make_shared<FakeAgentRunner>([](const AgentSpec& s, const std::string&) { return failing(s); });
  // A pipeline without stages is accepted and returns a result with an empty stage list, not an
  // error.
  const PipelineResult empty = pipeline({}, runner);
  EXPECT_TRUE(empty.stages.empty());
  // A stage after only failed stages still gets the heading, with nothing after it.
  pipeline(specs({"x", "y"}), runner);
  EXPECT_EQ(runner->prompt_of("y"), "T\n\nPrior agents' findings:\n");
}

// ---- supervisor ----------------------------------------------------------------------------

SupervisorResult supervise(const std::shared_ptr<FakeAgentRunner>& runner, std::uint32_t max_rounds,
                           const SharedInfra& infra = new_shared_infra()) {
  // Worker order here is the order of the result lines in the boss's prompt.
  const SupervisorPattern pattern{specs({"w1", "w2"}), agent_spec("boss", ""), max_rounds};
  auto outcome = kiv::testing::run(run_supervisor_pattern(pattern, "T", runner, infra));
  EXPECT_TRUE(outcome.has_value());
  return std::move(outcome).value();
}

// The boss replies from a list, one per turn; workers answer "{name} r{n}" by call count.
std::shared_ptr<FakeAgentRunner> boss_saying(std::vector<std::string> replies) {
  // Held through shared pointers because the lambda outlives this function and captures by value;
  // its const copies could not otherwise change the count or lock the mutex.
  auto turn = std::make_shared<std::map<std::string, int>>();
  auto mutex = std::make_shared<std::mutex>();
  return std::make_shared<FakeAgentRunner>([=](const AgentSpec& spec, const std::string&) {
    // Looking up and raising the count must be one step: overlapping calls could otherwise damage
    // the map or get the same number.
    std::lock_guard lock(*mutex);
    const int n = (*turn)[spec.name]++;
    // at() throws if the boss is asked more often than the list has replies, so an unexpected
    // extra round cannot pass as a normal reply.
    if (spec.name == "boss") return reply(spec, replies.at(static_cast<std::size_t>(n)));
    return reply(spec, spec.name + " r" + std::to_string(n + 1));
  });
}

TEST(Supervisor, ApprovalEndsTheRunAndFeedbackShapesTheNextRound) {
  auto runner = boss_saying({"try harder", "still weak", "APPROVED\n\n  Summary  "});
  const SharedInfra infra = new_shared_infra();
  const SupervisorResult result = supervise(runner, 5, infra);
  EXPECT_TRUE(result.approved);
  EXPECT_EQ(result.final_answer, "Summary");
  EXPECT_EQ(result.rounds.size(), 3u);
  // Feedback keeps each boss reply word for word, the approving one included, whereas final_answer
  // has the keyword and surrounding blanks removed.
  EXPECT_EQ(result.supervisor_feedback,
            (std::vector<std::string>{"try harder", "still weak", "APPROVED\n\n  Summary  "}));
  // prompt_of gives the latest prompt sent to that name, here the one from round 3.
  EXPECT_EQ(runner->prompt_of("boss"),
            "Original task: T\n\nRound 3 results:\n- w1: w1 r3\n- w2: w2 r3\n\nReview these results. If they are "
            "satisfactory, respond with APPROVED followed by a final summary. Otherwise, provide specific feedback "
            "for improvement.");
  // Round 3's task holds only round 2's feedback.
  EXPECT_EQ(runner->prompt_of("w1"), "T\n\nSupervisor feedback from round 2:\nstill weak");
  EXPECT_EQ(infra.state->store_get("agent.w1.answer")->as_string(), "w1 r3");
}

// Approval depends on how the reply starts, not on the word appearing somewhere, and letter case
// is ignored. The first reply therefore leads to a second round and the second one ends the run.
TEST(Supervisor, ARejectionMentioningTheWordIsFeedback) {
  auto runner = boss_saying({"Not approved yet: fix the tests", "Approved: ship it"});
  const SupervisorResult result = supervise(runner, 5);
  EXPECT_TRUE(result.approved);
  EXPECT_EQ(result.rounds.size(), 2u);
  EXPECT_EQ(result.final_answer, "ship it");
  EXPECT_EQ(runner->prompt_of("w2"), "T\n\nSupervisor feedback from round 1:\nNot approved yet: fix the tests");
}

TEST(Supervisor, RoundLimitBudgetAndFailureEndings) {
  {
    auto runner = boss_saying({});
    // Zero rounds means neither workers nor boss are asked. With no feedback to append, the final
    // answer is the marker and its trailing space.
    const SupervisorResult result = supervise(runner, 0);
    EXPECT_TRUE(runner->calls().empty());
    EXPECT_EQ(result.final_answer, "[max supervision rounds reached] ");
    EXPECT_FALSE(result.approved);
  }
  {
    auto runner = boss_saying({"no", "worse"});
    const SupervisorResult result = supervise(runner, 2);
    // The last feedback, not the first, follows the marker.
    EXPECT_EQ(result.final_answer, "[max supervision rounds reached] worse");
    EXPECT_EQ(result.rounds.size(), 2u);
    EXPECT_EQ(result.supervisor_feedback.size(), 2u);
  }
  {
    auto runner = boss_saying({"never asked"});
    // The two workers fill the cap in round 1, so the boss is refused. The run stops there
    // although 3 rounds were allowed, and the refusal text is kept as that round's feedback.
    const SupervisorResult result = supervise(runner, 3, capped(2));
    const std::string refusal = "coordination budget agent cap reached: 2 of 2 agents already started";
    EXPECT_EQ(result.rounds.size(), 1u);
    EXPECT_EQ(result.supervisor_feedback, std::vector<std::string>{refusal});
    EXPECT_EQ(result.final_answer, "[coordination budget exhausted] " + refusal);
    EXPECT_FALSE(runner->prompt_of("boss"));
  }
  {
    auto runner = std::make_shared<FakeAgentRunner>([](const AgentSpec& spec, const std::string&) {
      return failing(spec);
    });
    const SupervisorPattern pattern{specs({"w1"}), agent_spec("boss", ""), 3};
    // Called directly because supervise() expects a value, while a failing boss makes the whole
    // outcome an error. Failing workers alone do not.
    auto outcome = kiv::testing::run(run_supervisor_pattern(pattern, "T", runner, new_shared_infra()));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().text(), "agent 'boss' failed: boom");
    // Every worker failed: the boss was still asked, with an empty results block.
    EXPECT_NE(runner->prompt_of("boss")->find("Round 1 results:\n\n\nReview"), std::string::npos);
  }
  {
    // A supervisor output carrying an error is a failed turn, not feedback for another round.
    auto runner = std::make_shared<FakeAgentRunner>([](const AgentSpec& spec, const std::string&) {
      return reply(spec, spec.name == "boss" ? "" : "work", spec.name == "boss");
    });
    const SupervisorPattern pattern{specs({"w1"}), agent_spec("boss", ""), 3};
    auto outcome = kiv::testing::run(run_supervisor_pattern(pattern, "T", runner, new_shared_infra()));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().text(), "agent 'boss' failed: went wrong");
    // One worker and one boss call: the run ended in round 1 instead of starting another.
    EXPECT_EQ(runner->calls().size(), 2u);
  }
}

TEST(Supervisor, ApprovalTestAndApprovedAnswer) {
  struct Case {
    std::string reply;
    bool approves;
    std::string answer;
  };
  // Where the keyword is followed by a colon or newline, the rest is returned trimmed, so
  // "APPROVED:" gives an empty answer. Where it stands alone or is followed by another character
  // such as "!", the whole reply comes back unchanged.
  const Case cases[] = {
      {"Approved: ship it", true, "ship it"},
      {"APPROVED\n\n  Summary  ", true, "Summary"},
      {"APPROVED", true, "APPROVED"},
      {"APPROVED:", true, ""},
      {"APPROVED!", true, "APPROVED!"},
      {"  approved. fine ", true, "  approved. fine "},  // leading space: the ninth byte is not a separator
      {"Not approved yet", false, ""},
      {"I have APPROVED nothing", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_approval(c.reply), c.approves) << c.reply;
    // The expected answer is only meaningful for approving rows; the others leave it blank and
    // unchecked.
    if (c.approves) {
      EXPECT_EQ(extract_approved_answer(c.reply), c.answer) << c.reply;
    }
  }
}

}  // namespace
}  // namespace kiv::multi
