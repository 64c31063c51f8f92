/*
 * Plays knockout tournaments with scripted competitors and judge, then checks pairings, ranking
 * and the reading of verdicts. Competitors answer first, those without an answer drop out, and the
 * rest meet in pairs until one is left. A match with no usable judge reply goes to candidate A.
 * The last test feeds judge texts straight to parse_verdict.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kiv/multi/patterns/tournament.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/fake_agent_runner.hpp"

namespace kiv::multi {
namespace tournament_test {

using kiv::testing::FakeAgentRunner;
using kiv::testing::FakeReply;

// Competitor "eN" answers "answer N"; "fail" fails; the judge says `verdict` (or fails on "!fail").
std::shared_ptr<FakeAgentRunner> bracket(std::string verdict, bool judge_output_error = false) {
  return std::make_shared<FakeAgentRunner>([=](const AgentSpec& spec, const std::string&) {
    // Matched by prefix because each match runs its judge under its own name, such as
    // "judge_e1_vs_e5".
    if (spec.name.starts_with("judge")) {
      if (verdict == "!fail") return FakeReply{MultiError::agent_failed(spec.name, "judge down")};
      FakeReply r = kiv::testing::answer(spec, verdict);
      // Keeps the verdict text beside the error, so a test can show that the text is then ignored.
      if (judge_output_error) r.result.value().error = "half a reply";
      return r;
    }
    if (spec.name == "fail") return FakeReply{MultiError::agent_failed(spec.name, "boom")};
    return kiv::testing::answer(spec, "answer " + spec.name);
  });
}

TournamentResult play(std::vector<std::string> names, const std::shared_ptr<FakeAgentRunner>& runner,
                      const SharedInfra& infra = new_shared_infra()) {
  Tournament t{{}, agent_spec("judge", "")};
  for (const auto& n : names) t.competitors.push_back(agent_spec(n, ""));
  auto outcome = kiv::testing::run(run(t, "T", runner, infra));
  EXPECT_TRUE(outcome.has_value());
  return std::move(outcome).value();
}

std::vector<std::uint32_t> rounds(const TournamentResult& r) {
  std::vector<std::uint32_t> out;
  for (const auto& m : r.matches) out.push_back(m.round);
  return out;
}

TEST(Tournament, ByesAdvanceToTheEndAndTheRankingFollowsTheLosses) {
  auto runner = bracket(R"({"winner": "A", "rationale": "first is better"})");
  // With "fail" out, five remain and A wins each match. Round 1 is e1-e2 and e3-e4 with a bye for
  // e5, round 2 is e1-e3 with another bye, and round 3 is e1-e5. The losers in order are e2, e4,
  // e3, e5, and the ranking is the winner followed by that list reversed.
  const TournamentResult five = play({"e1", "e2", "fail", "e3", "e4", "e5"}, runner);
  EXPECT_EQ(five.candidates.size(), 6u);
  EXPECT_EQ(five.candidates[2].error, "agent 'fail' failed: boom");
  EXPECT_EQ(rounds(five), (std::vector<std::uint32_t>{1, 1, 2, 3}));
  EXPECT_EQ(five.matches[3].a, "e1");
  EXPECT_EQ(five.matches[3].b, "e5");
  EXPECT_EQ(five.matches[0].rationale, "first is better");
  EXPECT_EQ(five.ranking, (std::vector<std::string>{"e1", "e5", "e3", "e4", "e2"}));
  EXPECT_EQ(five.winner_answer, "answer e1");
  EXPECT_EQ(runner->prompt_of("judge_e1_vs_e5"),
            "You are judging a head-to-head comparison for this task:\n\n## Task\nT\n\n## Candidate A\nanswer e1\n\n"
            "## Candidate B\nanswer e5\n\nDecide which candidate better accomplishes the task. Be decisive.\n"
            "Respond with a JSON object:\n```json\n{\"winner\": \"A\", \"rationale\": \"one sentence why\"}\n```\n"
            "`winner` must be exactly \"A\" or \"B\".");
  EXPECT_EQ(runner->prompt_of("e1"), "T");

  // B wins each match: e2 beats e1 while e3 has a bye, then e3 beats e2.
  const TournamentResult three = play({"e1", "e2", "e3"}, bracket("B"));
  EXPECT_EQ(three.ranking, (std::vector<std::string>{"e3", "e2", "e1"}));
  const TournamentResult one = play({"fail", "e1"}, bracket("B"));
  EXPECT_TRUE(one.matches.empty());
  EXPECT_EQ(one.ranking, std::vector<std::string>{"e1"});
  EXPECT_FALSE(one.error);
  const TournamentResult none = play({"fail"}, bracket("B"));
  EXPECT_TRUE(none.ranking.empty());
  EXPECT_EQ(none.winner_name, "");
  EXPECT_EQ(none.error, "no competitor produced an answer: fail: agent 'fail' failed: boom");
  EXPECT_EQ(play({}, bracket("B")).error, "no competitor produced an answer: none ran");
}

TEST(Tournament, BudgetAndJudgeFailuresDefaultToA) {
  BudgetLimits limits;
  // The three competitors use up the cap, so no judge can start. The scripted verdict is B, so e1
  // winning shows that the default decided both matches.
  limits.max_agents = 3;
  const TournamentResult capped = play({"e1", "e2", "e3"}, bracket("B"), with_budget(new_shared_infra(), limits));
  ASSERT_EQ(capped.matches.size(), 2u);
  for (const auto& m : capped.matches) EXPECT_EQ(m.rationale, "budget exhausted: defaulted to first candidate");
  EXPECT_EQ(capped.winner_name, "e1");

  const TournamentResult failed = play({"e1", "e2"}, bracket("!fail"));
  EXPECT_EQ(failed.matches[0].rationale, "judge failed, defaulted to A: agent 'judge_e1_vs_e2' failed: judge down");
  const TournamentResult errored = play({"e1", "e2"}, bracket("B", true));
  EXPECT_EQ(errored.matches[0].winner, "e1");
  EXPECT_EQ(errored.matches[0].rationale, "judge failed, defaulted to A: half a reply");
}

// A string `winner` in JSON settles the verdict: trimmed and in either case it must equal "B", and
// other text such as "B." or "Candidate B" means A. A `rationale` that is absent or not a string
// becomes empty. A `winner` that is not a string, like 2, sends the text to the heuristic.
TEST(Tournament, VerdictForms) {
  const std::string heuristic = "verdict parsed heuristically (no JSON winner field)";
  // In the heuristic rows the letter named first decides, so "Candidate A is weaker; WINNER: B"
  // gives A. A letter must stand alone: B2 and AB do not count, but underscores as in _b_ do not
  // hide it. Empty text gives A.
  const struct {
    std::string text;
    bool b;
    std::string rationale;
  } cases[] = {
      {"```json\n{\"winner\": \" b \", \"rationale\": \"why\"}\n```", true, "why"},
      {R"(I pick {"winner": "B", "rationale": 3})", true, ""},
      {R"({"winner": "B."})", false, ""},
      {R"({"winner": "Candidate B"})", false, ""},
      {R"({"winner": 2} but Candidate B wins)", true, heuristic},
      {"WINNER: B, clearly better than Candidate A", true, heuristic},
      {"Candidate A is weaker; WINNER: B", false, heuristic},
      {"b", true, heuristic},
      {"A", false, heuristic},
      {"", false, heuristic},
      {"I choose option B.", true, heuristic},
      {"This is a close call, but the second one", false, heuristic},
      {"B2 and AB are no letters; _b_ is", true, heuristic},
  };
  for (const auto& c : cases) {
    const JudgeVerdict v = parse_verdict(c.text);
    EXPECT_EQ(v.winner_is_b, c.b) << c.text;
    EXPECT_EQ(v.rationale, c.rationale) << c.text;
  }
}

}  // namespace
}  // namespace kiv::multi
