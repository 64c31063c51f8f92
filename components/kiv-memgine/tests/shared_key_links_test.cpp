// The links between facts that share a key, against a store where every link is an edge of its
// own. On the graph alone: random joins, linkable changes, links, stored edges and removals of
// nodes and single edges (group edges among them), against a graph that stores one edge per link;
// the groups grow large enough to drop their removed entries. On the memory store: seeded random sequences of ingestion, insertion, kind changes, supersession, removals,
// pruning and collection run on a store and on a reference whose facts are ingested through
// insert_node and one add_edge per related fact. Every reader answers the same on both: each
// node's outgoing and incoming lists (kind, far end, weight, time, order), the edge count and the
// full edge enumeration, graph expansion, supersession, collection, the built context and the
// consolidation report.
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/base/manual_clock.hpp"
#include "kiv/memgine/memgine.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/memgine_settings.hpp"
#include "memgine_fixture.hpp"

namespace kiv::memgine {
namespace shared_key_links_test {

using namespace fixture;

// What a reader sees of one edge from one of its ends.
struct Seen {
  EdgeKind kind;
  NodeIndex other;
  float weight;
  DateTime created_at;
  // Memberwise equality compares the weights exactly, with no tolerance. That works because both
  // sides are given the same float literals and never compute a weight.
  bool operator==(const Seen&) const = default;
};

// Walks the node's outgoing chain from its head until kNoSlot and keeps the order met, so
// comparing two results also compares the order of the edges. Edge handles are left out, because
// the two graphs may number the same edge differently.
std::vector<Seen> outgoing(const StableGraph& g, NodeIndex n) {
  std::vector<Seen> out;
  for (EdgeIndex e = g.first_outgoing(n); e != kNoSlot; e = g.next_outgoing(e)) {
    out.push_back({g.edge(e).kind, g.edge_target(e), g.edge(e).weight, g.edge(e).created_at});
  }
  return out;
}

std::vector<Seen> incoming(const StableGraph& g, NodeIndex n) {
  std::vector<Seen> out;
  for (EdgeIndex e = g.first_incoming(n); e != kNoSlot; e = g.next_incoming(e)) {
    out.push_back({g.edge(e).kind, g.edge_source(e), g.edge(e).weight, g.edge(e).created_at});
  }
  return out;
}

using Listed = std::tuple<NodeIndex, NodeIndex, int, float, std::int64_t>;
// Lists the whole graph once through for_each_edge and checks on the way that each handle it
// yields is live and names the same two ends as the callback. The result is sorted, so two graphs
// may enumerate in different orders and still compare equal, while a duplicated or lost edge
// shows.
std::vector<Listed> every_edge(const StableGraph& g) {
  std::vector<Listed> out;
  g.for_each_edge([&](EdgeIndex e, NodeIndex s, NodeIndex t, const MemoryEdge& edge) {
    EXPECT_TRUE(g.contains_edge(e));
    EXPECT_EQ(g.edge_source(e), s);
    EXPECT_EQ(g.edge_target(e), t);
    out.emplace_back(s, t, static_cast<int>(edge.kind), edge.weight, edge.created_at.time_since_epoch().count());
  });
  std::sort(out.begin(), out.end());
  return out;
}

// Compares two stores slot by slot, then as a whole. Indexes have to agree, not just contents,
// because the callers pass one index to both stores.
void expect_same_graph(const Memgine& ours, const Memgine& reference) {
  const StableGraph& a = ours.graph();
  const StableGraph& b = reference.graph();
  // This has to stop the function on failure: the loop below uses one bound to index both graphs.
  ASSERT_EQ(a.node_bound(), b.node_bound());
  EXPECT_EQ(a.node_count(), b.node_count());
  EXPECT_EQ(a.edge_count(), b.edge_count());
  for (NodeIndex i = 0; i < a.node_bound(); ++i) {
    ASSERT_EQ(a.contains(i), b.contains(i)) << "slot " << i;
    // Removals leave empty slots below the bound. Both graphs must be empty at the same place, and
    // an empty slot has no node or lists to read.
    if (!a.contains(i)) continue;
    EXPECT_EQ(a.node(i), b.node(i)) << "slot " << i;
    EXPECT_EQ(outgoing(a, i), outgoing(b, i)) << "outgoing of " << i;
    EXPECT_EQ(incoming(a, i), incoming(b, i)) << "incoming of " << i;
  }
  EXPECT_EQ(every_edge(a), every_edge(b));
  EXPECT_EQ(ours.key_index(), reference.key_index());
  EXPECT_EQ(ours.last_sequence_node(), reference.last_sequence_node());
}

// Ingestion as a store without shared-key lists does it: one edge per related live fact.
NodeIndex ingest_with_edges(Memgine& m, const FactInput& fact, const std::string& id) {
  MemoryNode node;
  node.id = id;
  node.content_kind = detect_content_kind(fact.content);
  node.key = fact.key;
  node.content = fact.content;
  node.scope = fact.scope;
  node.authority = fact.authority;
  node.timestamp = fact.ts;
  node.is_constraint = fact.is_constraint;
  node.kind = NodeKind::Fact;
  node.layer = 2;
  const NodeIndex added = m.insert_node(std::move(node));
  m.queue_pending_embedding(added);
  for (const std::string& dependency : fact.depends_on) {
    // A dependency id that names no node is skipped without an edge.
    if (auto found = m.lookup_node_by_id(dependency)) m.add_edge(added, found->first, EdgeKind::DependsOn, 1.0f);
  }
  // Decides which facts of the same key receive a link: the node must still exist, have kind Fact
  // and sit in layer list 1.
  auto is_live_fact = [&](NodeIndex i) {
    const MemoryNode* n = m.graph().find(i);
    return n != nullptr && n->kind == NodeKind::Fact && layer_list_of(n->layer) == 1;
  };
  // A copy, so the loop does not depend on the index staying unchanged while edges are added. The
  // call to at() relies on insert_node having entered the key already.
  const std::vector<NodeIndex> related = m.key_index().at(fact.key);
  for (const NodeIndex other : related) {
    if (other != added && is_live_fact(other)) m.add_edge(added, other, EdgeKind::RelatedTo, 0.5f);
  }
  // The name is tried as an id first and as a key only if no node has that id. For a key, the
  // first live fact in index order is chosen.
  if (fact.supersedes) {
    std::optional<std::string> target;
    if (m.lookup_node_by_id(*fact.supersedes)) {
      target = *fact.supersedes;
    } else if (auto by_key = m.key_index().find(*fact.supersedes); by_key != m.key_index().end()) {
      for (const NodeIndex candidate : by_key->second) {
        if (!is_live_fact(candidate)) continue;
        // Ids are optional. If the first live fact has none, the target stays unset, the search
        // still ends here and nothing is superseded.
        target = m.graph().node(candidate).id;
        break;
      }
    }
    if (target) m.supersede_fact_by_id(added, *target);
  }
  return added;
}

// The counterpart of expect_same_graph for bare graphs, without the key index and node contents,
// but with a check on the handles themselves.
void expect_same_edges(const StableGraph& a, const StableGraph& b) {
  ASSERT_EQ(a.node_bound(), b.node_bound());
  EXPECT_EQ(a.edge_count(), b.edge_count());
  for (NodeIndex i = 0; i < a.node_bound(); ++i) {
    ASSERT_EQ(a.contains(i), b.contains(i)) << "slot " << i;
    if (!a.contains(i)) continue;
    EXPECT_EQ(outgoing(a, i), outgoing(b, i)) << "outgoing of " << i;
    EXPECT_EQ(incoming(a, i), incoming(b, i)) << "incoming of " << i;
    // One handle per edge, whichever list it is reached from.
    for (EdgeIndex e = a.first_outgoing(i); e != kNoSlot; e = a.next_outgoing(e)) {
      // Counts how often the outgoing handle turns up in the incoming list of its target. Zero
      // would mean that the two lists name the edge differently, two that it is listed twice.
      int seen = 0;
      for (EdgeIndex x = a.first_incoming(a.edge_target(e)); x != kNoSlot; x = a.next_incoming(x)) seen += x == e;
      EXPECT_EQ(seen, 1) << "edge " << e << " from " << i;
    }
  }
  EXPECT_EQ(every_edge(a), every_edge(b));
}

TEST(SharedKeyLinks, GroupEdgesAreTheEdgesOfOneEdgePerLink) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Gives 0 to n - 1, so n must be at least 1. The engine's numbers are fixed by the standard
    // but the distribution's are not, so a seed may play out differently with another standard
    // library.
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    StableGraph ours;
    StableGraph reference;
    std::map<std::string, std::vector<NodeIndex>> members;  // joining order
    // Together with the joining order, these two maps are the test's own model of the groups. A
    // node absent from them is no member; linkable says whether later links reach it, linked
    // whether it has made its own links.
    std::map<NodeIndex, bool> linkable;
    std::map<NodeIndex, bool> linked;
    // Raised for each edge or link operation, so edges from different operations carry different
    // times and a swap between them is visible.
    std::int64_t time = 0;
    // Reaches up to two slots past the bound, so calls also meet indexes that were never used,
    // besides slots emptied by removal. The extra two also keep the range valid while the graph is
    // empty.
    auto random_slot = [&] { return static_cast<NodeIndex>(pick(static_cast<int>(ours.node_bound()) + 2)); };
    // Early steps grow the groups, later ones shrink them again past their compaction.
    const int steps = 700;
    for (int step = 0; step < steps; ++step) {
      // With 8 the draw is out of 15: 8 add a node and 3 can remove one. With 3 it is out of 10: 3
      // add and 3 can remove.
      const int grow = step < steps / 2 ? 8 : 3;
      const int op = pick(grow + 7);
      // Called at once, so a return or a failed ASSERT inside ends only this step's operation and
      // the comparison below still runs.
      [&] {
        if (op < grow) {
          const std::string key = "k" + std::to_string(pick(2));
          const NodeIndex n = ours.add_node(fact(key, ""));
          // Both graphs must hand out the same index, since every later operation uses one index
          // for both.
          ASSERT_EQ(reference.add_node(fact(key, "")), n);
          // One node in five stays outside the group although it carries the key, so having a key
          // alone must not create links.
          if (pick(5) != 0) {
            const bool can = pick(4) != 0;
            ASSERT_TRUE(ours.join_key_group(n, can));
            EXPECT_FALSE(ours.join_key_group(n, can)) << "a node joins once";
            members[key].push_back(n);
            linkable[n] = can;
            linked[n] = false;
          }
          if (pick(3) == 0) {
            const NodeIndex to = random_slot();
            const MemoryEdge edge{EdgeKind::DependsOn, 1.0f, at(++time)};
            // The far end may not exist. The graphs must then refuse alike; only the refusal is
            // compared, since handle values may differ.
            EXPECT_EQ(ours.add_edge(n, to, edge) == kNoSlot, reference.add_edge(n, to, edge) == kNoSlot);
          }
        } else if (op == grow) {
          // A member links: to every linkable member before it, nearest newest.
          const NodeIndex n = random_slot();
          const MemoryEdge edge{EdgeKind::RelatedTo, 0.5f, at(++time)};
          // A member can link once. The contains test comes first because operator[] would
          // otherwise insert the node and make it look like a member.
          const bool member = linked.contains(n) && !linked[n];
          EXPECT_EQ(ours.link_key_group(n, edge), member);
          if (!member) return;
          linked[n] = true;
          // The expected links are spelled out from the model. With members 4, 7, 9 and both
          // earlier ones linkable, linking 9 adds 9 to 4 and then 9 to 7, so 7 is the newest.
          // Members that joined after the node get no edge from it.
          for (const NodeIndex other : members[ours.node(n).key]) {
            if (other == n) break;
            if (linkable[other]) reference.add_edge(n, other, edge);
          }
        } else if (op == grow + 1) {
          const NodeIndex n = random_slot();
          const bool can = pick(2) == 0;
          // The reference has no such call. Only the model changes, so links made earlier must
          // stay as they are and just later links may differ.
          ours.set_linkable(n, can);
          if (linkable.contains(n)) linkable[n] = can;
        } else if (op == grow + 2 || op == grow + 3) {
          const NodeIndex n = random_slot();
          if (ours.contains(n)) {
            // The key is read before the node goes. The model must forget the node too, or a new
            // node given the same index would inherit its membership.
            std::erase(members[ours.node(n).key], n);
            linkable.erase(n);
            linked.erase(n);
          }
          EXPECT_EQ(ours.remove_node(n).has_value(), reference.remove_node(n).has_value());
        } else if (op == grow + 4) {
          // One edge of a random node, by its place in the outgoing list.
          const NodeIndex n = random_slot();
          if (!ours.contains(n)) return;
          const int place = pick(4);
          // The same edge has a different handle in each graph, so it is identified by its
          // position. Both walks advance together, which relies on the lists having equal order.
          EdgeIndex e = ours.first_outgoing(n);
          EdgeIndex r = reference.first_outgoing(n);
          for (int i = 0; i < place && e != kNoSlot; ++i) {
            e = ours.next_outgoing(e);
            r = reference.next_outgoing(r);
          }
          if (e == kNoSlot) return;
          EXPECT_TRUE(ours.remove_edge(e));
          EXPECT_FALSE(ours.contains_edge(e));
          EXPECT_FALSE(ours.remove_edge(e)) << "gone already";
          EXPECT_TRUE(reference.remove_edge(r));
        } else if (op == grow + 5) {
          const NodeIndex from = random_slot();
          const NodeIndex to = random_slot();
          const MemoryEdge edge{EdgeKind::Supersedes, 1.0f, at(++time)};
          EXPECT_EQ(ours.add_edge(from, to, edge) == kNoSlot, reference.add_edge(from, to, edge) == kNoSlot);
        } else {
          // The handle of an edge whose far end went names no edge any more.
          const NodeIndex n = random_slot();
          if (!ours.contains(n) || ours.first_outgoing(n) == kNoSlot) return;
          // The handle is taken while the edge exists and used after its target is gone. An edge
          // from the node to itself is left out above, because removing the target would then
          // remove the node as well.
          const EdgeIndex e = ours.first_outgoing(n);
          const NodeIndex target = ours.edge_target(e);
          if (target == n) return;
          std::erase(members[ours.node(target).key], target);
          linkable.erase(target);
          linked.erase(target);
          ours.remove_node(target);
          reference.remove_node(target);
          EXPECT_FALSE(ours.contains_edge(e));
          EXPECT_FALSE(ours.remove_edge(e));
        }
      }();
      // The full comparison walks lists within lists, so it runs at every tenth step and after the
      // last one.
      if (step % 10 != 0 && step + 1 != steps) continue;
      SCOPED_TRACE("step " + std::to_string(step));
      expect_same_edges(ours, reference);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Drives a store and its reference with the same operations. Every random value is drawn once and
// given to both, and return values are compared on the spot; the graphs themselves are compared by
// the caller after each step.
class TwinStores {
 public:
  // `supersede_on_ingest`: ingested facts may name a fact they replace. The reference cannot note
  // the ids that replacement outdates, so the built contexts are compared only without it.
  TwinStores(std::uint32_t seed, bool supersede_on_ingest) : rng_(seed), supersede_on_ingest_(supersede_on_ingest) {}

  void step() {
    switch (pick(16)) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
        ingest();
        break;
      case 5:
        insert();
        break;
      case 6: {
        // Arguments are drawn into locals before the comparison. Drawing inside the two calls
        // would advance the generator between them and give the stores different values.
        const NodeIndex n = random_slot();
        const auto kind = static_cast<NodeKind>(pick(10));
        EXPECT_EQ(ours_->set_kind(n, kind), reference_->set_kind(n, kind));
        break;
      }
      case 7: {
        const NodeIndex n = random_slot();
        const std::string id = random_id();
        EXPECT_EQ(ours_->supersede_fact_by_id(n, id), reference_->supersede_fact_by_id(n, id));
        break;
      }
      case 8: {
        std::vector<NodeIndex> some;
        // Takes zero to two slots, so the list may be empty, repeat a slot or name one that does
        // not exist.
        for (int i = pick(3); i > 0; --i) some.push_back(random_slot());
        ours_->remove_nodes(some);
        reference_->remove_nodes(some);
        break;
      }
      case 9: {
        const NodeIndex n = random_slot();
        EXPECT_EQ(ours_->remove_node(n), reference_->remove_node(n));
        break;
      }
      case 10: {
        // Drawn from the same range as the expiry times in insert(), independent of the clock, so
        // a prune usually finds some nodes expired and others not.
        const DateTime now = at(pick(120));
        ours_->prune_expired_nodes(now);
        reference_->prune_expired_nodes(now);
        break;
      }
      case 11: {
        const auto depth = static_cast<std::uint64_t>(pick(3));
        EXPECT_EQ(ours_->gc_superseded_nodes(depth), reference_->gc_superseded_nodes(depth));
        break;
      }
      case 12: {
        const NodeIndex from = random_slot();
        const NodeIndex to = random_slot();
        const auto kind = static_cast<EdgeKind>(std::array{0, 1, 2, 3, 8}[pick(5)]);
        EXPECT_EQ(ours_->add_edge(from, to, kind, 1.0f), reference_->add_edge(from, to, kind, 1.0f));
        break;
      }
      case 13:
        // Both stores hold this one clock, so a single advance moves them together.
        clock_.advance(std::chrono::seconds(1 + pick(5)));
        break;
      case 14:
        expand();
        break;
      case 15:
        if (!supersede_on_ingest_) build_context();
        break;
    }
  }

  // One to three seeds, possibly repeated or missing, each with a weight from 0.25 to 1.0. The
  // results must match exactly, scores included.
  void expand() {
    std::vector<NodeIndex> seeds;
    std::vector<float> weights;
    for (int i = 1 + pick(3); i > 0; --i) {
      seeds.push_back(random_slot());
      weights.push_back(0.25f * static_cast<float>(1 + pick(4)));
    }
    const bool filter = pick(2) == 0;
    EXPECT_EQ(ours_->expand_via_graph(seeds, std::span<const float>(weights), 20, filter, 0.5f),
              reference_->expand_via_graph(seeds, std::span<const float>(weights), 20, filter, 0.5f));
  }

  void build_context() {
    // Built from the same keys and texts as the stored facts, so that queries have something to
    // match.
    const std::string query = random_key() + " fact " + std::to_string(pick(20));
    const ContextMode mode = pick(2) == 0 ? ContextMode::Full : ContextMode::Fast;
    EXPECT_EQ(ours_->assemble_context(query, std::nullopt, mode, std::nullopt, false).text,
              reference_->assemble_context(query, std::nullopt, mode, std::nullopt, false).text)
        << query;
  }

  void consolidate() {
    EXPECT_EQ(kiv::testing::run(ours_->consolidate()), kiv::testing::run(reference_->consolidate()));
  }

  const Memgine& ours() const { return *ours_; }
  const Memgine& reference() const { return *reference_; }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // The bound of one store serves for both, since the caller checks after each step that the
  // bounds agree.
  NodeIndex random_slot() { return static_cast<NodeIndex>(pick(static_cast<int>(ours_->graph().node_bound()) + 2)); }
  // Twelve ids and three keys are few on purpose of collision: repeated ids, shared keys and
  // references to existing facts come up often within 200 steps.
  std::string random_id() { return "id" + std::to_string(pick(12)); }
  std::string random_key() { return "key" + std::to_string(pick(3)); }

  void ingest() {
    FactInput in = fact_input(random_id(), random_key(), "fact " + std::to_string(pick(20)));
    // Timestamps are random, not rising, so the order of ingestion and the order of time differ.
    in.ts = at(pick(100));
    if (supersede_on_ingest_ && pick(3) == 0) in.supersedes = pick(2) == 0 ? random_id() : random_key();
    for (int i = pick(3); i > 0; --i) in.depends_on.push_back(random_id());
    const NodeIndex added = ours_->ingest_fact(in);
    // Our store goes first because the reference needs the id that its node ended up with.
    const NodeIndex mirrored = ingest_with_edges(*reference_, in, *ours_->graph().node(added).id);
    ASSERT_EQ(added, mirrored);
  }

  void insert() {
    static constexpr NodeKind kinds[] = {NodeKind::Fact, NodeKind::Fact, NodeKind::Superseded, NodeKind::Skill,
                                         NodeKind::ConversationTurn, NodeKind::Derived};
    // The order in which these arguments draw from the generator is unspecified in C++, so a
    // seed's sequence can depend on the compiler. The comparison is unaffected, as one finished
    // node goes to both stores.
    MemoryNode n = node_of(kinds[pick(6)], random_key(), "fact " + std::to_string(pick(20)),
                           static_cast<std::uint8_t>(pick(4) == 0 ? pick(5) : 2));
    if (pick(2) == 0) n.id = random_id();
    n.timestamp = at(pick(100));
    if (pick(3) == 0) n.expires_at = at(pick(120));
    // Passed as an lvalue both times, not moved, so the second store receives the same node as the
    // first.
    EXPECT_EQ(ours_->insert_node(n), reference_->insert_node(n));
  }

  std::mt19937 rng_;
  bool supersede_on_ingest_;
  // Declared before the stores because they are constructed with it: members are initialised in
  // this order and destroyed in reverse, so the clock outlives both.
  base::ManualClock clock_{at(1000)};
  std::unique_ptr<Memgine> ours_ = std::make_unique<Memgine>(kiv::testing::memgine_settings(), clock_);
  std::unique_ptr<Memgine> reference_ = std::make_unique<Memgine>(kiv::testing::memgine_settings(), clock_);
};

// Runs 200 steps for each of 12 seeds, once with replacement named on ingest and once without;
// only the second round compares built contexts.
TEST(SharedKeyLinks, EveryReaderSeesTheEdgesOfOneEdgePerLink) {
  for (const bool supersede_on_ingest : {true, false}) {
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (supersede_on_ingest ? " with" : " without") +
                   " supersession on ingest");
      TwinStores twins(seed, supersede_on_ingest);
      for (int i = 0; i < 200; ++i) {
        twins.step();
        SCOPED_TRACE("step " + std::to_string(i));
        // Compared after every step, so a mismatch is caught at the operation that caused it. The
        // return below then stops before later steps pile up further failures.
        expect_same_graph(twins.ours(), twins.reference());
        if (i % 10 == 0) check_consistency(twins.ours());
        if (::testing::Test::HasFailure()) return;
      }
      twins.expand();
      // Consolidation runs once at the end, on the history the steps have built up, and the graphs
      // must still agree after it.
      twins.consolidate();
      expect_same_graph(twins.ours(), twins.reference());
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace kiv::memgine
