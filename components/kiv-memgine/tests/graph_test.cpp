// The memory graph store: slots, edge lists, indexes, the time chain, groups and per-slot tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "kiv/base/manual_clock.hpp"
#include "kiv/memgine/memgine.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/memgine_settings.hpp"
#include "memgine_fixture.hpp"

namespace kiv::memgine {
namespace graph_test {

using namespace fixture;
using ::testing::ElementsAre;
using ::testing::Pair;

// Pins the two orders the store above the graph relies on: vacated slots are handed out again like
// a stack, and a new edge goes to the front of its node's list.
TEST(StableGraph, ReusesTheLastVacatedSlotAndListsEdgesNewestFirst) {
  StableGraph g;
  const NodeIndex a = g.add_node(fact("a", ""));
  const NodeIndex b = g.add_node(fact("b", ""));
  const NodeIndex c = g.add_node(fact("c", ""));
  g.add_edge(a, b, {EdgeKind::RelatedTo, 0.5f, at(0)});
  g.add_edge(a, c, {EdgeKind::DependsOn, 1.0f, at(0)});
  g.add_edge(a, a, {EdgeKind::Next, 1.0f, at(0)});
  // A refused edge is reported by the returned kNoSlot, not by an exception, and leaves nothing
  // behind: the count below is still 3.
  EXPECT_EQ(g.add_edge(a, 7, {}), kNoSlot) << "no edge to a vacant slot";
  std::vector<NodeIndex> targets;
  // The list hangs on the edges themselves: first_outgoing gives its head and next_outgoing the
  // edge after a given one. The edges were added towards b, c and a, so the walk meets a, c, b,
  // with the self-loop listed once.
  for (EdgeIndex e = g.first_outgoing(a); e != kNoSlot; e = g.next_outgoing(e)) targets.push_back(g.edge_target(e));
  EXPECT_THAT(targets, ElementsAre(a, c, b));
  EXPECT_EQ(g.edge_count(), 3u);

  // Removing b takes one of the three edges, removing a the other two. The edge to c must also
  // leave c's incoming list, or that list would lead to a vacant edge.
  g.remove_node(b);
  g.remove_node(a);  // its self-loop and its edge to c go with it
  EXPECT_EQ(g.edge_count(), 0u);
  EXPECT_EQ(g.first_incoming(c), kNoSlot);
  EXPECT_EQ(g.node_count(), 1u);
  // A slot already vacated and one that never existed both give an empty result, so removing twice
  // is harmless to the free slots.
  EXPECT_FALSE(g.remove_node(a).has_value());
  EXPECT_FALSE(g.remove_node(99).has_value());
  // b was vacated first and a last, so a comes back first. With both used up the graph grows: a, b
  // and c had slots 0 to 2, so the next is 3.
  EXPECT_EQ(g.add_node(fact("d", "")), a) << "most recently vacated first";
  EXPECT_EQ(g.add_node(fact("e", "")), b);
  EXPECT_EQ(g.add_node(fact("f", "")), 3u);
}

// The check sits in the constructor, so no store with a chunk size of zero turns can exist; 1 is
// accepted.
TEST(MemoryStore, RefusesSettingsWithEmptyCompactionChunks) {
  MemgineSettings settings = kiv::testing::memgine_settings();
  settings.chunk_max_turns = 0;
  EXPECT_THROW(Memgine{settings}, std::invalid_argument);
  settings.chunk_max_turns = 1;
  EXPECT_NO_THROW(Memgine{settings});
}

// An id leads to one node, a key to a list of nodes in insertion order. The two facts share both,
// which shows the difference.
TEST(MemoryStore, IndexesNodesByIdKeyAndLayer) {
  auto m = make_memgine();
  const NodeIndex first = m->insert_node(fact("k", "one", "same"));
  const NodeIndex second = m->insert_node(fact("k", "two", "same"));
  const NodeIndex identity = m->insert_node(node_of(NodeKind::Identity, "me", "I am", 0));
  const NodeIndex env = m->insert_node(node_of(NodeKind::Observation, "env", "cwd", 9));
  const NodeIndex skill = m->insert_node(node_of(NodeKind::Skill, "s", "do it", 2));

  EXPECT_EQ(m->lookup_node_by_id("same")->first, second) << "the later node takes the id";
  EXPECT_THAT(m->key_index().at("k"), ElementsAre(first, second));
  EXPECT_EQ(m->nodes_of_layer(1).at(0).first, identity) << "layers 0 and 1 share the identity list";
  // The node has layer 9 and is found by asking for 200: high layers share one list, as the low
  // ones do.
  EXPECT_EQ(m->nodes_of_layer(200).at(0).first, env);
  ASSERT_EQ(m->live_facts().size(), 2u) << "skills are no live facts";
  EXPECT_EQ(m->live_facts()[1].first, second);

  // The list names a node twice and an index that does not exist; both are tolerated, and the node
  // is removed once.
  const NodeIndex gone[] = {second, 42, second};
  m->remove_nodes(gone);
  // The id index held only the later node. Its entry is erased, not handed back to the earlier
  // node, although that one still carries the id.
  EXPECT_FALSE(m->lookup_node_by_id("same")) << "the earlier node cannot be found by id any more";
  EXPECT_THAT(m->key_index().at("k"), ElementsAre(first));
  EXPECT_FALSE(m->lookup_node_by_id("nothing"));
  EXPECT_TRUE(m->remove_node(skill));
  EXPECT_FALSE(m->remove_node(skill));
  // A key whose last node is gone disappears from the index instead of staying with an empty list.
  EXPECT_FALSE(m->key_index().contains("s"));
  check_consistency(*m);
}

// The chain is built in two ways: each insertion links from the current tail, while a removal
// rebuilds everything by time. The turns are inserted out of time order so that the two results
// differ.
TEST(MemoryStore, ChainsConversationNodesInTime) {
  base::ManualClock clock(at(1000));
  auto m = std::make_unique<Memgine>(kiv::testing::memgine_settings(), clock);
  const NodeIndex t2 = m->insert_node(turn(at(20)));
  const NodeIndex t1 = m->insert_node(turn(at(10)));
  const NodeIndex loose = m->insert_node(turn(std::nullopt));
  const NodeIndex t1b = m->insert_node(turn(at(10)));
  // Insertion links in insertion order.
  EXPECT_THAT(out_edges(*m, t2), ElementsAre(Pair(EdgeKind::Next, t1)));
  EXPECT_EQ(m->last_sequence_node(), t1b);

  // Any removal, even of nothing, rebuilds the chain by time, with new edges; equal times keep
  // index order and nodes without a time are left out.
  clock.advance(std::chrono::seconds(5));
  // Times 10, 10 and 20 give t1, t1b, t2: the tie is settled by the smaller index. The tail moves
  // from t1b to t2. The clock went from 1000 to 1005, so the creation time checked on the edges
  // shows that the old ones were replaced and not kept.
  m->remove_nodes({});
  m->graph().for_each_edge([&](EdgeIndex, NodeIndex, NodeIndex, const MemoryEdge& e) { EXPECT_EQ(e.created_at, at(1005)); });
  EXPECT_THAT(out_edges(*m, t1), ElementsAre(Pair(EdgeKind::Next, t1b)));
  EXPECT_THAT(out_edges(*m, t1b), ElementsAre(Pair(EdgeKind::Next, t2)));
  EXPECT_TRUE(out_edges(*m, t2).empty());
  EXPECT_TRUE(out_edges(*m, loose).empty() && in_edges(*m, loose).empty());
  EXPECT_EQ(m->last_sequence_node(), t2);
  check_consistency(*m);

  const NodeIndex all[] = {t1, t2, t1b};
  m->remove_nodes(all);
  // The node without a time is still in the store but is no candidate for the tail, so there is
  // none.
  EXPECT_FALSE(m->last_sequence_node());
}

// The tail is remembered as a slot index, and slots are reused. Were it still the pruned slot, the
// next turn would land in that very slot and be linked to itself.
TEST(MemoryStore, ConversationAfterAPrunedTailLinksFromTheLiveTail) {
  auto m = make_memgine();
  const NodeIndex t1 = m->insert_node(turn(at(10)));
  const NodeIndex t2 = m->insert_node(turn(at(20)));
  MemoryNode expiring = turn(at(30));
  expiring.expires_at = at(100);
  const NodeIndex t3 = m->insert_node(expiring);

  m->prune_expired_nodes(at(100));  // an expiry equal to now counts
  EXPECT_EQ(m->last_sequence_node(), t2);
  const NodeIndex t4 = m->insert_node(turn(at(40)));
  EXPECT_EQ(t4, t3) << "the new turn reuses the pruned slot";
  EXPECT_THAT(in_edges(*m, t4), ElementsAre(Pair(EdgeKind::Next, t2)));
  EXPECT_THAT(out_edges(*m, t4), ElementsAre());
  EXPECT_THAT(out_edges(*m, t1), ElementsAre(Pair(EdgeKind::Next, t2)));
  check_consistency(*m);
}

// Vectors, the queue, surfaced marks and partitions are kept by slot index, outside the node.
// Whatever a removal forgot there would pass to the next node in the slot, so each way of removing
// is put through the same checks.
TEST(MemoryStore, EveryRemovalClearsWhatBelongedToTheSlot) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Pruning ignores the
    // index and finds the victim by its expiry, 500 against 1000; collection needs it marked
    // Outdated first.
    void (*remove)(Memgine&, NodeIndex);
  };
  const Case cases[] = {
      {"remove_nodes", [](Memgine& m, NodeIndex n) { const NodeIndex one[] = {n}; m.remove_nodes(one); }},
      {"remove_node", [](Memgine& m, NodeIndex n) { m.remove_node(n); }},
      {"prune", [](Memgine& m, NodeIndex) { m.prune_expired_nodes(at(1000)); }},
      {"collection", [](Memgine& m, NodeIndex n) { m.set_kind(n, NodeKind::Outdated); m.gc_superseded_nodes(1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = make_memgine();
    auto embedder = std::make_shared<ScriptedEmbedder>();
    m->set_embedder(embedder);
    // Shares the victim's key and its edges but has no expiry, so it survives in each case and
    // shows that the removal does not take too much.
    const NodeIndex other = m->insert_node(fact("k", "other", "o"));
    MemoryNode old = fact("k", "old", "old-id");
    old.expires_at = at(500);
    const NodeIndex victim = m->insert_node(old);
    m->add_edge(victim, other, EdgeKind::RelatedTo, 0.5f);
    m->add_edge(other, victim, EdgeKind::DependsOn, 1.0f);
    m->queue_pending_embedding(victim);
    m->queue_pending_embedding(other);
    // Written after the node was queued, since a node that already has a vector is not queued. The
    // victim thus has both a waiting item and a vector to be cleared.
    m->embeddings()[victim] = {1.0f, 2.0f};
    m->surfaced().insert(victim);
    m->partition_of()[victim] = Partition{"p", "x"};
    // Scored before the removal as well, so that anything the scoring keeps from the old text
    // would show up in the query after it.
    EXPECT_EQ(m->score_facts_for_query("old", 5).indices, std::vector<NodeIndex>{victim});

    c.remove(*m, victim);
    const NodeIndex fresh = m->insert_node(fact("new", "fresh"));
    // An ASSERT, because the checks below prove nothing unless the slot is really reused.
    ASSERT_EQ(fresh, victim) << "the new node takes the slot";
    EXPECT_FALSE(m->embeddings().contains(fresh));
    EXPECT_FALSE(m->surfaced().contains(fresh));
    EXPECT_FALSE(m->partition_of().contains(fresh));
    EXPECT_THAT(m->pending_embeddings(), ElementsAre(other));
    EXPECT_TRUE(out_edges(*m, fresh).empty() && in_edges(*m, fresh).empty());
    EXPECT_FALSE(m->lookup_node_by_id("old-id"));
    EXPECT_THAT(m->key_index().at("k"), ElementsAre(other));
    EXPECT_TRUE(m->score_facts_for_query("old", 5).indices.empty()) << "scored by its own text";
    EXPECT_EQ(m->score_facts_for_query("fresh", 5).indices, std::vector<NodeIndex>{fresh});
    check_consistency(*m);

    // The new node is embedded by its own text, and the stale-vector step finds nothing.
    m->queue_pending_embedding(fresh);
    const MaintenanceReport report = kiv::testing::run(m->consolidate());
    EXPECT_EQ(report.stale_embeddings_removed, 0u);
    // The two are the node that stayed in the queue all along and the fresh one, sent in that
    // order.
    EXPECT_EQ(report.nodes_embedded, 2u);
    EXPECT_THAT(embedder->calls.back(), ElementsAre("k: other", "new: fresh"));
  }
}

TEST(MemoryStore, GroupsTokensAndCoverage) {
  // A group matches when the given nodes make up at least half its members, the half rounded down:
  // 5/2 is 2, so two of five are enough and one is not.
  auto m = make_memgine();
  const NodeIndex given_list[] = {1, 2, 7};
  EXPECT_FALSE(m->remove_group_matching_nodes(given_list)) << "no groups";
  m->node_groups() = {
      NodeGroup{{1, 9, 10, 11, 12}, "five, one given", {}},  // 1 < 5/2
      NodeGroup{{1, 2, 8, 9, 10}, "five, two given", {}},    // 2 >= 5/2
      NodeGroup{{7}, "one", {}},
  };
  // Each call removes and returns the first match in list order, so the second call gets the
  // single-member group. After that only the group with one of five is left, which never matches
  // this list.
  EXPECT_EQ(m->remove_group_matching_nodes(given_list)->summary, "five, two given");
  EXPECT_EQ(m->remove_group_matching_nodes(given_list)->summary, "one");
  EXPECT_FALSE(m->remove_group_matching_nodes(given_list));
  EXPECT_FALSE(m->remove_group_matching_nodes({}));
  ASSERT_EQ(m->node_groups().size(), 1u);
  // Four members need two hits. Only node 1 is in the given list, but it is listed twice and so
  // reaches 2.
  m->node_groups()[0].members = {1, 1, 3, 4};  // a member listed twice counts twice
  EXPECT_TRUE(m->remove_group_matching_nodes(given_list));

  // The estimate is the content length divided by four, rounded down, and at least 1: 0 bytes give
  // 1, 7 give 1, 11 give 2 and 12 give 3. The key adds nothing.
  const std::pair<std::size_t, std::uint64_t> tokens[] = {{0, 1}, {7, 1}, {8, 2}, {11, 2}, {12, 3}};
  for (const auto& [bytes, expected] : tokens) {
    EXPECT_EQ(Memgine::estimate_tokens(fact("k", std::string(bytes, 'x'))), expected) << bytes;
  }

  // Coverage is the number of vectors over the number of live facts. Here two vectors exist before
  // any node does, and the divisor is raised from 0 to 1, which gives 2.0.
  m->embeddings()[0] = {1.0f};
  m->embeddings()[1] = {1.0f};
  EXPECT_EQ(m->embedding_coverage(), 2.0) << "no live facts count as one";
  m->insert_node(fact("a", "x"));
  m->insert_node(fact("b", "y"));
  m->insert_node(fact("c", "z"));
  // A superseded node is no live fact, so the divisor stays 3.
  m->insert_node(node_of(NodeKind::Superseded, "d", "w"));
  EXPECT_DOUBLE_EQ(m->embedding_coverage(), 2.0 / 3.0);
}

}  // namespace
}  // namespace kiv::memgine
