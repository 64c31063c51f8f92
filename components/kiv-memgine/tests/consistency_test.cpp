// Seeded random sequences of every changing operation, with the consistency checker after each
// step: indexes, layer lists, the time chain and the per-slot tables always agree with the graph.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "kiv/memgine/memgine.hpp"
#include "kiv/testing/async.hpp"
#include "memgine_fixture.hpp"

namespace kiv::memgine {
namespace consistency_test {

using namespace fixture;

// Drives one store with random operations drawn from a single seeded generator. Ids, keys and
// slots come from small pools, so operations often hit duplicates, nodes already removed and slots
// that never existed.
class RandomSequence {
 public:
  explicit RandomSequence(std::uint32_t seed) : rng_(seed) {
    m_->set_embedder(embedder_);
  }

  void step() {
    // Inserting and ingesting own two of the thirteen cases each, so that the store keeps filling
    // while other steps remove nodes.
    switch (pick(13)) {
      case 0:
      case 1:
        insert();
        break;
      case 2:
      case 3:
        ingest();
        break;
      case 4: {
        // Drawn in its own statement because C++ does not fix the order in which arguments are
        // evaluated.
        const auto target = random_id();
        m_->supersede_fact_by_id(random_slot(), target);
        break;
      }
      case 5:
        m_->prune_expired_nodes(at(pick(200)));
        break;
      case 6:
        m_->gc_superseded_nodes(pick(3));
        break;
      case 7: {
        std::vector<NodeIndex> some;
        // The list has 0 to 3 slots and may repeat a slot or name a vacant one.
        for (int i = pick(4); i > 0; --i) some.push_back(random_slot());
        m_->remove_nodes(some);
        break;
      }
      case 8:
        m_->remove_node(random_slot());
        break;
      case 9:
        touch_tables();
        break;
      case 10:
        // One embedding call in three is scripted to fail, so the pending queue is checked after
        // failures too.
        embedder_->steps.push_back({.fail = pick(3) == 0});
        kiv::testing::run(m_->embed_pending());
        break;
      case 11:
        m_->set_kind(random_slot(), static_cast<NodeKind>(pick(10)));
        break;
      case 12: {
        // Reading between changes: scoring keeps its per-slot keywords across churn.
        const ScoredNodes seeds = m_->score_facts_for_query(random_key() + " fact content", 5);
        m_->expand_via_graph(seeds.indices, std::span<const float>(seeds.scores), 50, true, 0.5f);
        break;
      }
    }
  }

  const Memgine& memgine() const { return *m_; }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // Reaches up to two slots past the bound, so missing nodes are tried as well. The + 2 also keeps
  // the range valid for an empty graph, since pick needs n of at least 1.
  NodeIndex random_slot() { return static_cast<NodeIndex>(pick(static_cast<int>(m_->graph().node_bound()) + 2)); }
  std::string random_id() { return "id" + std::to_string(pick(6)) + (pick(3) == 0 ? "-2" : ""); }
  std::string random_key() { return "key" + std::to_string(pick(4)); }

  void insert() {
    static constexpr NodeKind kinds[] = {NodeKind::Fact, NodeKind::ConversationTurn, NodeKind::ConversationSummary,
                                         NodeKind::Identity, NodeKind::Observation, NodeKind::Derived,
                                         NodeKind::Skill, NodeKind::Superseded};
    // Kind and layer are drawn independently, so unusual pairs occur.
    MemoryNode n = node_of(kinds[pick(8)], random_key(), "content " + std::to_string(pick(100)),
                           static_cast<std::uint8_t>(pick(6)));
    if (pick(2) == 0) n.id = random_id();
    if (pick(4) != 0) n.timestamp = at(pick(50));
    // Expiry falls in 0 to 199 and timestamps in 0 to 49, so a node may expire before its own
    // time.
    if (pick(3) == 0) n.expires_at = at(pick(200));
    const NodeIndex added = m_->insert_node(std::move(n));
    static constexpr EdgeKind edge_kinds[] = {EdgeKind::Supersedes, EdgeKind::DependsOn, EdgeKind::RelatedTo,
                                              EdgeKind::HasTrigger, EdgeKind::DerivedFrom};
    if (pick(2) == 0) m_->add_edge(added, random_slot(), edge_kinds[pick(5)], 1.0f);
    if (pick(3) == 0) m_->queue_pending_embedding(added);
  }

  void ingest() {
    FactInput in = fact_input(random_id(), random_key(), "fact " + std::to_string(pick(100)));
    // A quarter of the facts name a predecessor by id and a quarter by key; the rest name none.
    if (pick(2) == 0) in.supersedes = pick(2) == 0 ? random_id() : random_key();
    for (int i = pick(3); i > 0; --i) in.depends_on.push_back(random_id());
    m_->ingest_fact(std::move(in));
  }

  void touch_tables() {
    const NodeIndex n = random_slot();
    // The tables are written directly here, so an entry for a missing node would itself be the
    // inconsistency that the checker looks for.
    if (!m_->graph().contains(n)) return;
    switch (pick(3)) {
      case 0:
        m_->embeddings()[n] = {1.0f};
        break;
      case 1:
        m_->surfaced().insert(n);
        break;
      case 2:
        m_->partition_of()[n] = Partition{"p", "x"};
        break;
    }
  }

  std::mt19937 rng_;
  std::unique_ptr<Memgine> m_ = make_memgine();
  std::shared_ptr<ScriptedEmbedder> embedder_ = std::make_shared<ScriptedEmbedder>();
};

TEST(RandomSequences, KeepTheStoreConsistent) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomSequence sequence(seed);
    for (int i = 0; i < 150; ++i) {
      sequence.step();
      SCOPED_TRACE("step " + std::to_string(i));
      check_consistency(sequence.memgine());
      // Stops at the first broken step, since later checks would run on a store already known to
      // be inconsistent. The traces give its seed and step.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace kiv::memgine
