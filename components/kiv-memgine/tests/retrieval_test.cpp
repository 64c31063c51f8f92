// Retrieval: IDF-weighted fact scoring to the last bit, relevance shares, path patterns and graph
// expansion by personalized PageRank.
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kiv/memgine/memgine.hpp"
#include "kiv/memgine/scoring.hpp"
#include "memgine_fixture.hpp"

namespace kiv::memgine {
namespace retrieval_test {

using namespace fixture;
using ::testing::ElementsAre;

ScoredNodes scored(std::vector<NodeIndex> indices, std::vector<float> scores) {
  return ScoredNodes{std::move(indices), std::move(scores)};
}

TEST(FactScoring, WeighsTermsByRarityAndMatchKind) {
  {
    // "cache" is in every document (weight 0.1) and exact; "failure" is no keyword anywhere
    // (weight 1.0) and reaches "errors" through its topic group: 1.8 / 3.3.
    auto m = make_memgine();
    m->insert_node(fact("cache", "errors in cache layer"));
    EXPECT_EQ(m->score_facts_for_query("cache failure", 5), scored({0}, {0.545454562f}));
  }
  {
    // Exact keyword against a keyword with the same stem: each a keyword of one node, so both
    // weigh the floor 0.1, and 2 x 0.1 / 3 x 0.1 rounds to 0.666666627 in 32-bit floats.
    auto m = make_memgine();
    m->insert_node(fact("deploy", "deploy use the blue green rollout"));
    m->insert_node(fact("deploy", "deploy rollouts happen at night"));
    EXPECT_EQ(m->score_facts_for_query("rollout", 5), scored({0, 1}, {1.0f, 0.666666627f}));
  }
  {
    // Code keywords: 'parse' and 'json' only match as substrings of 'parsejson'.
    auto m = make_memgine();
    MemoryNode code = fact("parser", "parseJson(input)");
    code.content_kind = ContentKind::JavaScript;
    m->insert_node(code);
    EXPECT_EQ(m->score_facts_for_query("parse json", 5), scored({0}, {0.333333343f}));
  }
}

TEST(FactScoring, DocumentFrequenciesOverTenNodes) {
  // Of 10 nodes, alpha is a keyword of 1 (ln(10/2)), beta of 4 (ln(10/5)); zzz is no keyword
  // (1.0) and found nowhere.
  auto m = make_memgine();
  m->insert_node(fact("n0", "alpha beta gamma"));
  for (int i = 1; i <= 3; ++i) m->insert_node(fact("n" + std::to_string(i), "beta gamma"));
  for (int i = 4; i <= 7; ++i) m->insert_node(fact("n" + std::to_string(i), "gamma"));
  m->insert_node(node_of(NodeKind::Superseded, "n8", "gamma"));  // counted in N, never returned
  m->insert_node(fact("n9", "delta"));
  EXPECT_EQ(m->score_facts_for_query("alpha zzz", 5), scored({0}, {0.616775692f}));
  EXPECT_EQ(m->score_facts_for_query("zzz beta", 5), scored({0, 1, 2, 3}, std::vector<float>(4, 0.409383893f)));
  // gamma: 8 eligible documents, ln(10/9) = 0.105 is above the floor.
  const ScoredNodes gamma = m->score_facts_for_query("gamma zzz", 5);
  EXPECT_THAT(gamma.indices, ElementsAre(0, 1, 2, 3, 4)) << "equal scores keep index order";
}

TEST(FactScoring, EmptyQueriesLimitsAndInactiveNodes) {
  auto m = make_memgine();
  EXPECT_EQ(m->score_facts_for_query("anything", 5), ScoredNodes{});
  m->insert_node(fact("k", "some words"));
  m->insert_node(node_of(NodeKind::RetiredSkill, "k", "some words"));
  m->insert_node(node_of(NodeKind::Outdated, "k", "some words"));
  EXPECT_EQ(m->score_facts_for_query("", 5), ScoredNodes{});
  EXPECT_EQ(m->score_facts_for_query(", -/", 5), ScoredNodes{});
  EXPECT_EQ(m->score_facts_for_query("words", 0), ScoredNodes{});
  EXPECT_THAT(m->score_facts_for_query("words", 5).indices, ElementsAre(0));
  EXPECT_EQ(m->score_facts_for_query("unrelated", 5), ScoredNodes{});
}

TEST(TextRelevance, SharesOfQueryWords) {
  struct Case {
    std::string query, a, b;
    float score;
  };
  const Case cases[] = {
      {"Cache failure", "cache", "errors in cache layer", 1.0f},
      {"Cache failures", "cache", "errors in cache layer", 0.5f},  // 'failur' is in no topic group
      {"cache cache", "cache", "", 1.0f},
      {"?!", "cache", "x", 0.0f},
      {"parsed tokens", "config", "it parses the login", 1.0f},  // by stem, then by topic
      {"zzz", "", "", 0.0f},
  };
  for (const Case& c : cases) EXPECT_EQ(text_relevance_score(c.query, c.a, c.b), c.score) << c.query;
}

TEST(ScopeMatch, PathsAgainstPatterns) {
  const std::vector<std::string> path = {"docs/guide/intro.md"};
  const std::pair<std::string, float> cases[] = {
      {"docs/**", 1.0f}, {"**", 1.0f},       {"*.md", 0.8f},
      {"*", 0.8f},       {"guide", 0.6f},    {"docs/guide/intro.md", 1.0f},
      {"docs/**/intro.md", 0.0f},  // its prefix becomes docs//intro.md
      {"DOCS/**", 0.0f}, {"", 0.6f},         {"other", 0.0f},
  };
  for (const auto& [pattern, score] : cases) {
    const std::vector<std::string> patterns = {pattern};
    EXPECT_EQ(scope_match_score(path, patterns), score) << pattern;
  }
  const std::vector<std::string> empty_path = {""};
  const std::vector<std::string> empty_pattern = {""};
  EXPECT_EQ(scope_match_score(empty_path, empty_pattern), 1.0f);
  const std::vector<std::string> several = {"other", "*.md", "docs/**"};
  EXPECT_EQ(scope_match_score(path, several), 1.0f);
  EXPECT_EQ(scope_match_score({}, several), 0.0f);
}

TEST(GraphExpansion, SeedsAloneAndTheirCap) {
  auto m = make_memgine();
  const NodeIndex a = m->insert_node(fact("a", "x"));
  const NodeIndex b = m->insert_node(fact("b", "y"));
  const NodeIndex one[] = {a};
  EXPECT_THAT(m->expand_via_graph(one, std::nullopt, 50, true, 0.5f), ElementsAre(ExpandedNode{a, 0.5f}));

  // 3 and 1 normalise to 0.75 and 0.25; the cap and renormalisation give 0.615 and 0.385.
  const NodeIndex both[] = {a, b, 99};
  const float weights[] = {3.0f, 1.0f};
  EXPECT_THAT(m->expand_via_graph(both, std::span<const float>(weights), 50, true, 0.5f),
              ElementsAre(ExpandedNode{a, 0.307692319f}, ExpandedNode{b, 0.192307696f}));
  EXPECT_TRUE(m->expand_via_graph(both, std::span<const float>(weights), 0, true, 0.5f).empty());
  EXPECT_TRUE(m->expand_via_graph({}, std::nullopt, 50, true, 0.5f).empty());
  const NodeIndex vacant[] = {7};
  EXPECT_TRUE(m->expand_via_graph(vacant, std::nullopt, 50, true, 0.5f).empty());

  // A weight that is not a number leaves its seed out and breaks nothing.
  const float nan_weights[] = {std::numeric_limits<float>::quiet_NaN(), 1.0f};
  EXPECT_THAT(m->expand_via_graph(both, std::span<const float>(nan_weights), 50, true, 0.5f),
              ElementsAre(ExpandedNode{b, 0.2f}));
}

TEST(GraphExpansion, FollowsEdgesByKindAndDirection) {
  auto m = make_memgine();
  const NodeIndex base = m->insert_node(fact("k", "base"));
  const NodeIndex old = m->insert_node(fact("k", "old", "old"));
  const NodeIndex seed = m->insert_node(fact("k", "new"));
  m->add_edge(old, base, EdgeKind::DependsOn, 1.0f);
  m->supersede_fact_by_id(seed, "old");

  // The superseded fact receives score but is never a result; what it depends on can be.
  const NodeIndex from_new[] = {seed};
  const auto forward = m->expand_via_graph(from_new, std::nullopt, 50, true, 0.5f);
  ASSERT_EQ(forward.size(), 2u);
  EXPECT_EQ(forward[0].index, seed);
  EXPECT_EQ(forward[1].index, base);
  // No score flows back from the old fact to its successor.
  const NodeIndex from_old[] = {old};
  const auto backward = m->expand_via_graph(from_old, std::nullopt, 50, true, 0.5f);
  ASSERT_EQ(backward.size(), 1u);
  EXPECT_EQ(backward[0].index, base);

  // A conversation chain is followed forward in time only.
  auto c = make_memgine();
  const NodeIndex t1 = c->insert_node(turn(at(1)));
  const NodeIndex t2 = c->insert_node(turn(at(2)));
  const NodeIndex t3 = c->insert_node(turn(at(3)));
  const NodeIndex middle[] = {t2};
  std::vector<NodeIndex> reached;
  for (const ExpandedNode& e : c->expand_via_graph(middle, std::nullopt, 50, true, 0.5f)) reached.push_back(e.index);
  EXPECT_THAT(reached, ElementsAre(t2, t3));
  EXPECT_NE(t1, t3);
}

TEST(GraphExpansion, KeepsResultsInTheSeedsPartitions) {
  auto m = make_memgine();
  const NodeIndex hub = m->insert_node(fact("k", "hub"));
  std::vector<NodeIndex> spokes;
  for (int i = 0; i < 3; ++i) {
    spokes.push_back(m->insert_node(fact("s", "spoke")));
    m->add_edge(hub, spokes.back(), EdgeKind::RelatedTo, 0.5f);
  }
  const NodeIndex seed[] = {hub};
  auto indices = [&](bool filter) {
    std::vector<NodeIndex> out;
    for (const ExpandedNode& e : m->expand_via_graph(seed, std::nullopt, 50, filter, 0.5f)) out.push_back(e.index);
    return out;
  };
  EXPECT_EQ(indices(true).size(), 4u) << "no partitions, nothing filtered";
  m->partition_of()[spokes[0]] = Partition{"team", "a"};
  m->partition_of()[spokes[1]] = Partition{std::nullopt, "b"};  // no first text: default partition
  EXPECT_THAT(indices(true), ::testing::UnorderedElementsAre(hub, spokes[1], spokes[2]));
  EXPECT_EQ(indices(false).size(), 4u);
}

}  // namespace
}  // namespace kiv::memgine
