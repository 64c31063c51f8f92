// Proposal scoring and ranking: scores from verification and shape, and the order of the list.
#include "kiv/engine/execution/ranking.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/json/codec.hpp"

namespace kiv::engine {
namespace ranking_test {

ir::ActionProposal plan(std::string_view text) { return json::read<ir::ActionProposal>(text); }

// A proposal of `n` tool calls of distinct tools, with no dependencies.
ir::ActionProposal tool_calls(int n, std::string_view id = "p") {
  std::string text = R"({"id":")" + std::string(id) + R"(","actions":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += ",";
    text += R"({"id":"a)" + std::to_string(i) + R"(","type":"tool_call","tool":"t)" +
            std::to_string(i) + R"("})";
  }
  return plan(text + "]}");
}

// `n` writes of one key that no action orders after another: each pair of writers is an
// unordered write conflict with its warning.
ir::ActionProposal writes_of_one_key(int n) {
  std::string text = R"({"id":"w","actions":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += ",";
    text += R"({"id":"w)" + std::to_string(i) +
            R"(","type":"state_write","parameters":{"key":"k","value":1}})";
  }
  return plan(text + "]}");
}

TEST(Ranking, SmallerErrorFreeCandidatesRankFirstAndErrorsScoreZero) {
  const ToolNameSet tools{"t0", "t1", "t2", "t3", "t4", "t5"};
  auto unknown = plan(R"({"id":"u","actions":[{"id":"x","type":"tool_call","tool":"nope"}]})");
  const std::vector candidates{tool_calls(6, "big"), unknown, tool_calls(2, "small")};
  const auto ranked = rank_candidates(ScoringConfig{}, candidates, nullptr, &tools, nullptr);
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked[0].index, 2u);
  EXPECT_EQ(ranked[1].index, 0u);
  EXPECT_EQ(ranked[2].index, 1u);
  const ScoredProposal& bad = ranked[2];
  EXPECT_EQ(bad.score, 0.0);
  EXPECT_EQ(bad.validity, 0.0);
  EXPECT_EQ(bad.error_count, 1u);
  EXPECT_GT(bad.cost_efficiency, 0.0) << "reported for candidates with errors too";
  EXPECT_GT(bad.token_estimate, 0u);
  // Without a tool set the unknown tool is not an error.
  EXPECT_GT(score_proposal(ScoringConfig{}, 0, unknown, nullptr, nullptr, nullptr).score, 0.0);
}

TEST(Ranking, EqualScoresGoByFewerActionsThenInputOrder) {
  ScoringConfig validity_only;
  validity_only.cost_weight = 0.0;
  const std::vector candidates{tool_calls(3, "a"), tool_calls(2, "b"), tool_calls(2, "c")};
  const auto ranked = rank_candidates(validity_only, candidates, nullptr, nullptr, nullptr);
  EXPECT_EQ(ranked[0].index, 1u);
  EXPECT_EQ(ranked[1].index, 2u);
  EXPECT_EQ(ranked[2].index, 0u);
  EXPECT_TRUE(rank_candidates(ScoringConfig{}, {}, nullptr, nullptr, nullptr).empty());
}

TEST(Ranking, ValidityFromWarningsAndConflictsWithItsFloor) {
  // Two writers of one key with no ordering: one conflict and its warning.
  const ScoredProposal two = score_proposal(ScoringConfig{}, 0, writes_of_one_key(2), nullptr,
                                            nullptr, nullptr);
  EXPECT_EQ(two.warning_count, 1u);
  EXPECT_TRUE(two.has_write_conflicts);
  EXPECT_NEAR(two.validity, 1.0 - 0.1 - 0.15, 1e-12);
  // Many warnings: the floor of 0.1.
  const ScoredProposal many = score_proposal(ScoringConfig{}, 0, writes_of_one_key(13), nullptr,
                                             nullptr, nullptr);
  EXPECT_GE(many.warning_count, 10u);
  EXPECT_DOUBLE_EQ(many.validity, 0.1);
}

TEST(Ranking, WeightsAreClampedAndHistoryScalesTheScore) {
  const auto p = tool_calls(2);
  const ScoredProposal base = score_proposal(ScoringConfig{}, 0, p, nullptr, nullptr, nullptr);
  EXPECT_EQ(base.historical_confidence, 1.0);

  ScoringConfig over;
  over.cost_weight = 1.5;
  ScoringConfig one;
  one.cost_weight = 1.0;
  EXPECT_EQ(score_proposal(over, 0, p, nullptr, nullptr, nullptr).score,
            score_proposal(one, 0, p, nullptr, nullptr, nullptr).score);
  ScoringConfig under;
  under.cost_weight = -1.0;
  EXPECT_DOUBLE_EQ(score_proposal(under, 0, p, nullptr, nullptr, nullptr).score, base.validity);

  const ToolSuccessRates unrelated{{"other", 1.0}};
  const ScoredProposal unknown_rates = score_proposal(ScoringConfig{}, 0, p, nullptr, nullptr,
                                                      &unrelated);
  EXPECT_EQ(unknown_rates.historical_confidence, 0.5);
  EXPECT_NEAR(unknown_rates.score, base.score * 0.85, 1e-12);
}

TEST(Ranking, TokenEstimateAndParallelismTerms) {
  auto p = tool_calls(1);
  EXPECT_EQ(estimate_proposal_tokens(p), json::write(p).size() / 4);
  // A single action has no parallelism term, whatever its levels.
  ScoringConfig only_shape;
  only_shape.token_weight = 0.0;
  only_shape.action_budget = 0;
  only_shape.tool_call_budget = 0;
  EXPECT_NEAR(score_proposal(only_shape, 0, p, nullptr, nullptr, nullptr).cost_efficiency, 0.8,
              1e-12);
  // Two independent actions in one level: 1 - 1/2 of the parallel share.
  EXPECT_NEAR(score_proposal(only_shape, 0, tool_calls(2), nullptr, nullptr, nullptr).cost_efficiency,
              0.8 + 0.2 * 0.5, 1e-12);
}

}  // namespace
}  // namespace kiv::engine
