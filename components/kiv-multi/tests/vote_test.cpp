/*
 * Checks how a vote among agents arrives at its winner, agreement ratio and error when the agents'
 * replies are scripted. A test fills a Ballot, makes a FakeAgentRunner from it and passes the
 * runner to vote(), which builds the pattern, runs it to its end and hands back the VoteResult.
 * The runner also remembers prompts, so prompt_of("syn") shows both what the synthesizer was asked
 * and whether it was asked at all. Voters run under the names that key the ballot's answers, so
 * the two lists have to match.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kiv/multi/patterns/vote.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/fake_agent_runner.hpp"

namespace kiv::multi {
namespace vote_test {

using kiv::testing::FakeAgentRunner;
using kiv::testing::FakeReply;

// Voters answer from `answers` by name ("fail" fails the turn); the synthesizer "syn" answers `synthesized`.
struct Ballot {
  std::map<std::string, std::string> answers;
  // May stay empty only while no synthesizer runs: the call operator dereferences it without a
  // check.
  std::optional<FakeReply> synthesized;
  FakeReply operator()(const AgentSpec& spec, const std::string&) const {
    if (spec.name == "syn") return *synthesized;
    // A voter without an entry makes at() throw std::out_of_range, so every voter needs an answer,
    // even if it is the empty string.
    const std::string& text = answers.at(spec.name);
    if (text == "fail") return FakeReply{MultiError::agent_failed(spec.name, "boom")};
    return kiv::testing::answer(spec, text);
  }
};

// Names given here become agents in the same order, which matters because ties and fallbacks go to
// the first counting vote.
VoteResult vote(const std::vector<std::string>& voters, bool with_synthesizer,
                const std::shared_ptr<FakeAgentRunner>& runner, const SharedInfra& infra = new_shared_infra()) {
  Vote v;
  for (const auto& name : voters) v.agents.push_back(agent_spec(name, ""));
  if (with_synthesizer) v.synthesizer = agent_spec("syn", "");
  auto outcome = kiv::testing::run(run(v, "T", runner, infra));
  // A vote that nobody wins is still a successful outcome here; its reason is read from
  // VoteResult::error.
  EXPECT_TRUE(outcome.has_value());
  return std::move(outcome).value();
}

TEST(Vote, MajorityOverNormalisedAnswers) {
  struct Case {
    std::vector<std::string> answers;
    std::string winner;
    double ratio;
  };
  // The ratio divides the winner's votes by the counting votes, not by the voters. "Paris" and "
  // paris " share a key once case and outer white space are ignored, giving 2 of 3; with "fail",
  // "", "x", "y", "y" three votes count and "y" has 2 of them.
  const Case cases[] = {
      {{"Paris", " paris ", "London"}, "Paris", 2.0 / 3.0},
      {{"Yes", "Yes."}, "Yes", 0.5},                      // punctuation makes another key; a tie goes to the first
      {{"Yes.", "Yes"}, "Yes.", 0.5},
      {{"YES\n", "yes"}, "YES\n", 1.0},                   // the winner is the answer as given
      {{"b", "a", "a", "b"}, "b", 0.5},                   // tie: the key met first, not hash order
      {{"fail", "", "x", "y", "y"}, "y", 2.0 / 3.0},      // failed and empty votes are not counted
      {{"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"}, "\xCE\x9F\xCE\xA3", 1.0},  // ΟΣ and ος: final sigma
      {{"fail", ""}, "", 0.0},
  };
  for (const Case& c : cases) {
    Ballot ballot;
    std::vector<std::string> voters;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      // Position-based names (v0, v1, ...) keep equal answers apart; keyed by anything shared, two
      // "y" votes would collapse into one map entry.
      voters.push_back("v" + std::to_string(i));
      ballot.answers[voters.back()] = c.answers[i];
    }
    auto runner = std::make_shared<FakeAgentRunner>(ballot);
    const VoteResult result = vote(voters, false, runner);
    EXPECT_EQ(result.winner, c.winner) << c.answers.size();
    EXPECT_DOUBLE_EQ(result.agreement_ratio, c.ratio) << c.winner;
    // Failed and empty votes drop out of the count but still appear in the list of votes.
    EXPECT_EQ(result.votes.size(), c.answers.size());
    EXPECT_EQ(result.error.has_value(), c.winner.empty()) << c.answers.size();
  }
}

TEST(Vote, NoCountingVoteIsReportedWithWhy) {
  Ballot ballot{{{"a", "fail"}, {"b", ""}}, kiv::testing::answer(agent_spec("syn", ""), "x")};
  auto runner = std::make_shared<FakeAgentRunner>(ballot);
  // Having a synthesizer must not change the outcome: with nothing to read, both rounds report the
  // same reasons, voter by voter.
  for (const bool with_synthesizer : {false, true}) {
    const VoteResult result = vote({"a", "b"}, with_synthesizer, runner);
    EXPECT_EQ(result.winner, "");
    EXPECT_EQ(result.error, "no voter produced an answer: a: agent 'a' failed: boom; b: empty answer");
  }
  EXPECT_EQ(vote({}, false, runner).error, "no voter produced an answer: none ran");
}

TEST(Vote, TheSynthesizerReadsCountingVotesAndPicksTheWinner) {
  // The prompt expected below holds just the 198 x's of this vote: shortening must drop the
  // three-byte sign whole rather than leave part of it as broken UTF-8.
  const std::string long_vote = std::string(198, 'x') + "\xE2\x82\xAC";  // 201 bytes, € starts at byte 198
  Ballot ballot{{{"a", long_vote}, {"b", "fail"}, {"c", "no"}}, kiv::testing::answer(agent_spec("syn", ""), "")};
  ballot.synthesized->result.value().answer = "consensus";
  auto runner = std::make_shared<FakeAgentRunner>(ballot);
  const VoteResult result = vote({"a", "b", "c"}, true, runner);
  EXPECT_EQ(result.winner, "consensus");
  // The two counting votes differ, yet the ratio is 1.0, because a synthesized winner is not
  // measured against the votes.
  EXPECT_EQ(result.agreement_ratio, 1.0);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(runner->prompt_of("syn"), "Task: T\n\nVotes:\n- a: " + std::string(198, 'x') +
                                          "\n- c: no\n\nPick the best answer or synthesize a consensus.");
}

TEST(Vote, SynthesizerFallbacksGoToTheFirstCountingVote) {
  // This turn succeeds as a call but its output carries an error, so its answer text must not
  // become the winner.
  FakeReply errored = kiv::testing::answer(agent_spec("syn", ""), "taken from a broken turn");
  errored.result.value().error = "model fell over";
  const struct {
    const char* name;
    FakeReply synthesized;
    // Zero means the case runs without a budget.
    std::uint32_t cap;
  } cases[] = {
      {"synthesizer fails", FakeReply{MultiError::agent_failed("syn", "boom")}, 0},
      {"synthesizer output carries an error", errored, 0},
      {"budget refuses the synthesizer", kiv::testing::answer(agent_spec("syn", ""), "never"), 2},
  };
  for (const auto& c : cases) {
    Ballot ballot{{{"a", "fail"}, {"b", "first"}}, c.synthesized};
    auto runner = std::make_shared<FakeAgentRunner>(ballot);
    SharedInfra infra = new_shared_infra();
    if (c.cap > 0) {
      BudgetLimits limits;
      // With a cap of 2 the two voters use up the allowance, the failing one included, and the
      // synthesizer is the third agent.
      limits.max_agents = c.cap;
      infra = with_budget(infra, limits);
    }
    const VoteResult result = vote({"a", "b"}, true, runner, infra);
    EXPECT_EQ(result.winner, "first") << c.name;
    EXPECT_EQ(result.agreement_ratio, 1.0) << c.name;
    EXPECT_FALSE(result.error) << c.name;  // a fallback answer is an answer
    // Only the budget case stops the synthesizer before it is prompted; in the other two it is
    // asked and its reply is rejected.
    if (c.cap > 0) {
      EXPECT_FALSE(runner->prompt_of("syn")) << c.name;
    }
  }
  // No counting vote: the synthesizer is not asked.
  Ballot none{{{"a", "fail"}}, kiv::testing::answer(agent_spec("syn", ""), "x")};
  auto runner = std::make_shared<FakeAgentRunner>(none);
  const VoteResult result = vote({"a"}, true, runner);
  EXPECT_EQ(result.winner, "");
  EXPECT_EQ(result.agreement_ratio, 0.0);
  EXPECT_FALSE(runner->prompt_of("syn"));
}

}  // namespace
}  // namespace kiv::multi
