// Fact ingestion, supersession, pruning and collection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kiv/base/diag_capture.hpp"
#include "kiv/memgine/memgine.hpp"
#include "memgine_fixture.hpp"

namespace kiv::memgine {
namespace ingest_test {

using namespace fixture;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Nodes inserted without an id are allowed; the placeholder keeps a failed comparison readable
// instead of throwing.
std::string id_of(const Memgine& m, NodeIndex n) { return m.graph().node(n).id.value_or("<none>"); }

// The same id is given three times. The first fact keeps it, the later ones get a counter
// appended, and each links to the earlier facts of its key.
TEST(FactIngestion, MakesIdsLinksAndKinds) {
  auto m = make_memgine();
  const NodeIndex x1 = m->ingest_fact(fact_input("x", "k", "first"));
  const NodeIndex x2 = m->ingest_fact(fact_input("x", "k", "second"));
  FactInput third = fact_input("x", "k", "fn main() { run(); }");
  // "x" resolves to the first fact, the only one carrying exactly that id. Listed twice it makes
  // two edges, while "missing" makes none and raises no error.
  third.depends_on = {"x", "missing", "x"};
  third.is_constraint = true;
  const NodeIndex x3 = m->ingest_fact(third);

  EXPECT_EQ(id_of(*m, x1), "x");
  EXPECT_EQ(id_of(*m, x2), "x-2");
  EXPECT_EQ(id_of(*m, x3), "x-3");
  // Dependencies first (one edge per listed id, unknown ids skipped), then the related facts.
  EXPECT_THAT(out_edges(*m, x3), ElementsAre(Pair(EdgeKind::RelatedTo, x2), Pair(EdgeKind::RelatedTo, x1),
                                             Pair(EdgeKind::DependsOn, x1), Pair(EdgeKind::DependsOn, x1)));
  // Related links go from the newer fact to the older ones, so the first fact has none of its own.
  EXPECT_THAT(out_edges(*m, x2), ElementsAre(Pair(EdgeKind::RelatedTo, x1)));
  const MemoryNode& n3 = m->graph().node(x3);
  EXPECT_EQ(n3.kind, NodeKind::Fact);
  EXPECT_EQ(n3.layer, 2);
  // The content kind is worked out from the text: the function in braces counts as Rust, the
  // single word of the first fact as prose.
  EXPECT_EQ(n3.content_kind, ContentKind::Rust);
  EXPECT_TRUE(n3.is_constraint);
  EXPECT_EQ(n3.timestamp, at(0));
  EXPECT_EQ(n3.authority, "user");
  EXPECT_EQ(m->graph().node(x1).content_kind, ContentKind::Prose);
  EXPECT_TRUE(m->pending_embeddings().empty()) << "nothing is queued without an embedder";
  // Counted under the id the caller asked for, not under the ids that were made from it.
  EXPECT_EQ(m->fact_id_counts().at("x"), 3u);
  check_consistency(*m);
}

TEST(FactIngestion, RecordsItsSpan) {
  auto capture = std::make_shared<base::diag::CaptureCollector>();
  base::diag::ScopedCollector scoped(capture);
  auto m = make_memgine();
  FactInput in = fact_input("f", "k", "secret content");
  // None of these ids exists in the store. The span records what the caller asked for, whether or
  // not it matches a node.
  in.supersedes = "old";
  in.depends_on = {"a", "b"};
  m->ingest_fact(in);
  const auto span = capture->find_span("memgine.ingest_fact");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->target, "kiv_memgine::engine");
  std::vector<std::string> keys;
  // Keys are collected in order and compared as a whole, so a new field, such as one with the
  // fact's content, would fail this test.
  for (const auto& field : span->fields) keys.push_back(field.key);
  EXPECT_THAT(keys, ElementsAre("_source_type", "authority", "ts", "scope", "supersedes", "depends_on",
                                "is_constraint", "fact_id", "key"));
  EXPECT_EQ(span->field_text("ts"), "2024-01-01T00:00:00Z");
  EXPECT_EQ(span->field_text("depends_on"), "[a, b]");
  EXPECT_TRUE(span->closed);
}

// The counter for an id may arrive at a name that a caller has already used. Such a name is passed
// over, because the id index holds one node per id and the earlier node would no longer be found.
TEST(FactIngestion, MadeIdsNeverTakeALiveNodesId) {
  auto m = make_memgine();
  const NodeIndex a = m->ingest_fact(fact_input("x", "k1", "a"));
  const NodeIndex b = m->ingest_fact(fact_input("x", "k2", "b"));
  // "x-2" was made for b just before, so the caller's own "x-2" is treated like any repeated id
  // and becomes "x-2-2".
  const NodeIndex c = m->ingest_fact(fact_input("x-2", "k3", "c"));  // the caller's own "x-2"
  EXPECT_EQ(id_of(*m, b), "x-2");
  EXPECT_EQ(id_of(*m, c), "x-2-2");
  // Takes "y-3" in advance. The facts for "y" then become "y", "y-2" and, past the taken name,
  // "y-4".
  const NodeIndex d = m->ingest_fact(fact_input("y-3", "k4", "d"));
  const NodeIndex e = m->ingest_fact(fact_input("y", "k5", "e"));
  const NodeIndex f = m->ingest_fact(fact_input("y", "k5", "f"));
  const NodeIndex g = m->ingest_fact(fact_input("y", "k5", "g"));
  EXPECT_EQ(id_of(*m, g), "y-4") << "y-3 is taken by a live node";
  EXPECT_EQ(id_of(*m, f), "y-2");

  // A supersession by id hits the one fact that carries it.
  FactInput newer = fact_input("z", "k", "replaces x-2");
  newer.supersedes = "x-2";
  m->ingest_fact(newer);
  EXPECT_EQ(m->graph().node(b).kind, NodeKind::Superseded);
  EXPECT_EQ(m->graph().node(c).kind, NodeKind::Fact);
  EXPECT_EQ(m->graph().node(a).kind, NodeKind::Fact);
  EXPECT_EQ(m->graph().node(d).kind, NodeKind::Fact);
  EXPECT_EQ(m->graph().node(e).kind, NodeKind::Fact);
  check_consistency(*m);
}

// The text in supersedes may be the id of a node or the key of a live fact. Each block starts with
// an empty store and covers one way of matching or of not matching.
TEST(FactIngestion, SupersedesByIdOrByKey) {
  {
    // An id of any node, even an already superseded one: a second edge, touched again.
    auto m = make_memgine();
    const NodeIndex old = m->insert_node(node_of(NodeKind::Superseded, "k", "old", 2, "old"));
    FactInput in = fact_input("new", "other", "n");
    in.supersedes = "old";
    const NodeIndex added = m->ingest_fact(in);
    EXPECT_EQ(m->graph().node(old).kind, NodeKind::Superseded);
    EXPECT_THAT(out_edges(*m, added), ElementsAre(Pair(EdgeKind::Supersedes, old)));
    // The return value is the set of nodes touched. The call does not look for an existing edge,
    // so the old node now has two, while outdated_ids, being a set, still lists it once.
    EXPECT_EQ(m->supersede_fact_by_id(added, "old"), std::unordered_set<NodeIndex>{old});
    EXPECT_EQ(in_edges(*m, old).size(), 2u);
    EXPECT_THAT(m->outdated_ids(), UnorderedElementsAre("old"));
    EXPECT_TRUE(m->supersede_fact_by_id(added, "unknown").empty());
  }
  {
    // A key of two live facts: only the earlier one.
    auto m = make_memgine();
    const NodeIndex first = m->ingest_fact(fact_input("a", "shared", "1"));
    const NodeIndex second = m->ingest_fact(fact_input("b", "shared", "2"));
    // No node has the id "shared", so the text is taken as a key. Both earlier facts are live
    // under it, and the first in insertion order is chosen.
    FactInput in = fact_input("c", "shared", "3");
    in.supersedes = "shared";
    const NodeIndex third = m->ingest_fact(in);
    EXPECT_EQ(m->graph().node(first).kind, NodeKind::Superseded);
    EXPECT_EQ(m->graph().node(second).kind, NodeKind::Fact);
    // The related links come before the supersession, so the old fact keeps its edge.
    EXPECT_THAT(out_edges(*m, third), ElementsAre(Pair(EdgeKind::Supersedes, first), Pair(EdgeKind::RelatedTo, second),
                                                  Pair(EdgeKind::RelatedTo, first)));
  }
  {
    // Neither an id nor a live key; or a first live fact without an id: nothing happens.
    auto m = make_memgine();
    // Under the key "anon" the first live fact is the one without an id. The search stops there
    // and does not move on to the second fact, which has one.
    m->insert_node(fact("anon", "no id"));
    const NodeIndex with_id = m->insert_node(fact("anon", "has id", "later"));
    for (const char* s : {"nothing", "anon"}) {
      FactInput in = fact_input(std::string("new-") + s, "k", "x");
      in.supersedes = s;
      m->ingest_fact(in);
    }
    EXPECT_EQ(m->graph().node(with_id).kind, NodeKind::Fact);
    EXPECT_TRUE(m->outdated_ids().empty());
  }
}

// Three nodes lean on the old fact in different ways. What happens to each depends on the kind of
// edge and, for derived edges, also on the kind of the node.
TEST(FactIngestion, SupersessionMarksDependentsAndDerivedFacts) {
  auto m = make_memgine();
  const NodeIndex old = m->ingest_fact(fact_input("rate", "rate", "rate is 5"));
  FactInput uses = fact_input("total", "total", "total uses rate");
  uses.depends_on = {"rate"};
  const NodeIndex dependent = m->ingest_fact(uses);
  const NodeIndex derived = m->insert_node(node_of(NodeKind::Derived, "d", "twice the rate", 2, "derived"));
  // The edge runs from the derived node to its source, so the supersession finds what is affected
  // through the incoming edges of the old fact.
  m->add_edge(derived, old, EdgeKind::DerivedFrom, 1.0f);
  const NodeIndex plain = m->insert_node(node_of(NodeKind::Fact, "d", "not derived", 2, "plain"));
  // The same edge, but from an ordinary fact. It keeps its kind and is not listed as outdated.
  m->add_edge(plain, old, EdgeKind::DerivedFrom, 1.0f);

  FactInput in = fact_input("rate", "rate", "rate is 6");
  // At this moment "rate" is still the id of the old fact; the new one, repeating the id, becomes
  // "rate-2" and so cannot supersede itself.
  in.supersedes = "rate";
  const NodeIndex newer = m->ingest_fact(in);
  EXPECT_EQ(id_of(*m, newer), "rate-2");
  EXPECT_EQ(m->graph().node(old).kind, NodeKind::Superseded);
  EXPECT_EQ(m->graph().node(dependent).kind, NodeKind::Fact);
  EXPECT_EQ(m->graph().node(derived).kind, NodeKind::Outdated);
  EXPECT_EQ(m->graph().node(plain).kind, NodeKind::Fact);
  // The dependent is listed although its kind stays Fact: it is flagged as resting on old data,
  // whereas the derived node is changed to Outdated as well.
  EXPECT_THAT(m->outdated_ids(), UnorderedElementsAre("rate", "total", "derived"));
}

// Depth is counted along the Supersedes edges from an active node: with c active, b has depth 1
// and a depth 2. An inactive node is kept only if its depth is within the given limit.
TEST(Collection, KeepsOnlyWhatAnActiveNodeStillSupersedes) {
  auto m = make_memgine();
  const NodeIndex a = m->ingest_fact(fact_input("a", "k", "v1"));
  FactInput b_in = fact_input("b", "k", "v2");
  b_in.supersedes = "a";
  const NodeIndex b = m->ingest_fact(b_in);
  FactInput c_in = fact_input("c", "k", "v3");
  c_in.supersedes = "b";
  const NodeIndex c = m->ingest_fact(c_in);
  // Nothing supersedes this node, so it has no depth and goes at any limit.
  const NodeIndex outdated = m->insert_node(node_of(NodeKind::Outdated, "o", "gone", 2, "o"));
  const NodeIndex retired = m->insert_node(node_of(NodeKind::RetiredSkill, "s", "v1"));
  const NodeIndex skill = m->insert_node(node_of(NodeKind::Skill, "s", "v2"));
  // A retired skill follows the same rule: its active successor is one step away, so it is kept.
  m->add_edge(skill, retired, EdgeKind::Supersedes, 1.0f);

  EXPECT_EQ(m->gc_superseded_nodes(1), 2u);  // a (depth 2) and the outdated node
  EXPECT_FALSE(m->graph().contains(a));
  EXPECT_FALSE(m->graph().contains(outdated));
  EXPECT_TRUE(m->graph().contains(b));
  EXPECT_TRUE(m->graph().contains(retired));

  // Removing the superseder takes its edge along: the older node is then collected.
  m->remove_node(c);
  // b was kept only for its edge from c. With that gone no active node leads to it, so the same
  // limit of 1 now collects it.
  EXPECT_EQ(m->gc_superseded_nodes(1), 1u);
  EXPECT_FALSE(m->graph().contains(b));
  // The retired skill is the one inactive node left, and its depth of 1 is within 5.
  EXPECT_EQ(m->gc_superseded_nodes(5), 0u);
  check_consistency(*m);

  // Inactive nodes superseding each other in a loop never reach an active one: collected, even
  // when the kept depth is unbounded.
  const NodeIndex p = m->insert_node(node_of(NodeKind::Superseded, "p", "p"));
  const NodeIndex q = m->insert_node(node_of(NodeKind::Superseded, "q", "q"));
  // Each of the two has a superseder, so looking for an incoming edge would not be enough; the
  // walk has to start from active nodes, and it must also end on a loop.
  m->add_edge(p, q, EdgeKind::Supersedes, 1.0f);
  m->add_edge(q, p, EdgeKind::Supersedes, 1.0f);
  EXPECT_EQ(m->gc_superseded_nodes(std::numeric_limits<std::uint64_t>::max()), 2u);
  check_consistency(*m);
}

// The bound is inclusive: at time 100 an expiry of 100 is due and 101 is not. A node without an
// expiry is never pruned.
TEST(Pruning, RemovesWhatHasExpired) {
  auto m = make_memgine();
  MemoryNode due = fact("k", "due", "due");
  due.expires_at = at(100);
  MemoryNode later = fact("k", "later", "later");
  later.expires_at = at(101);
  const NodeIndex a = m->insert_node(due);
  const NodeIndex b = m->insert_node(later);
  const NodeIndex c = m->insert_node(fact("k", "forever"));
  m->prune_expired_nodes(at(100));
  EXPECT_FALSE(m->graph().contains(a));
  EXPECT_TRUE(m->graph().contains(b));
  EXPECT_TRUE(m->graph().contains(c));
  // The id index has to forget the node too, or the lookup would lead to a vacant slot.
  EXPECT_FALSE(m->lookup_node_by_id("due"));
  // A time far past both expiries leaves only the node that has none.
  m->prune_expired_nodes(at(100000000));
  EXPECT_EQ(m->graph().node_count(), 1u);
  check_consistency(*m);
}

}  // namespace
}  // namespace kiv::memgine
