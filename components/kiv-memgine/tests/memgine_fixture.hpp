// Small builders of memory nodes, scripted embedders and the consistency checker of a Memgine's
// graph, indexes and per-slot tables.
#pragma once

#include <chrono>
#include <deque>
#include <iomanip>
#include <ostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "kiv/memgine/memgine.hpp"
#include "kiv/testing/memgine_settings.hpp"

namespace kiv::memgine {

// gtest finds PrintTo by argument-dependent lookup, so these overloads must stay in the namespace
// of the printed types. Nine significant digits tell any two different 32-bit floats apart, so a
// failed exact comparison doesn't show the same number on both sides.
inline void PrintTo(const ScoredNodes& s, std::ostream* os) {
  *os << "{";
  for (std::size_t i = 0; i < s.indices.size(); ++i) *os << " " << s.indices[i] << ":" << std::setprecision(9) << s.scores[i];
  *os << " }";
}
inline void PrintTo(const ExpandedNode& e, std::ostream* os) { *os << e.index << ":" << std::setprecision(9) << e.score; }

}  // namespace kiv::memgine

namespace kiv::memgine::fixture {

using namespace std::chrono_literals;

// 2024-01-01T00:00:00Z plus `seconds`.
inline DateTime at(std::int64_t seconds) {
  return DateTime(std::chrono::seconds(1704067200 + seconds));
}

inline std::unique_ptr<Memgine> make_memgine() {
  return std::make_unique<Memgine>(kiv::testing::memgine_settings());
}

// Fields not named here keep their MemoryNode defaults. The content kind is not detected from the
// text, so a test that needs code keywords sets it on the returned node.
inline MemoryNode node_of(NodeKind kind, std::string key, std::string content, std::uint8_t layer = 2,
                          std::optional<std::string> id = std::nullopt) {
  MemoryNode n;
  n.kind = kind;
  n.key = std::move(key);
  n.content = std::move(content);
  n.layer = layer;
  n.id = std::move(id);
  n.scope = "global";
  return n;
}

inline MemoryNode fact(std::string key, std::string content, std::optional<std::string> id = std::nullopt) {
  return node_of(NodeKind::Fact, std::move(key), std::move(content), 2, std::move(id));
}

// An empty `ts` is passed on as it is, which gives a turn without a time.
inline MemoryNode turn(std::optional<DateTime> ts, std::string content = "hello") {
  MemoryNode n = node_of(NodeKind::ConversationTurn, "user", std::move(content), 3);
  n.timestamp = ts;
  return n;
}

// Each input carries the same time, at(0); a test that depends on which fact is newer must change
// `ts` itself.
inline FactInput fact_input(std::string id, std::string key, std::string content) {
  FactInput in;
  in.fact_id = std::move(id);
  in.key = std::move(key);
  in.content = std::move(content);
  in.source_type = "test";
  in.authority = "user";
  in.ts = at(0);
  in.scope = "global";
  return in;
}

// Outgoing edges of a node as (kind, target), newest first.
inline std::vector<std::pair<EdgeKind, NodeIndex>> out_edges(const Memgine& m, NodeIndex n) {
  std::vector<std::pair<EdgeKind, NodeIndex>> out;
  const StableGraph& g = m.graph();
  // Walks the graph's own edge list up to the kNoSlot end mark. Nothing is sorted, so a comparison
  // with a literal list depends on the order in which the edges were added.
  for (EdgeIndex e = g.first_outgoing(n); e != kNoSlot; e = g.next_outgoing(e)) out.emplace_back(g.edge(e).kind, g.edge_target(e));
  return out;
}
// Incoming edges as (kind, source), newest first.
inline std::vector<std::pair<EdgeKind, NodeIndex>> in_edges(const Memgine& m, NodeIndex n) {
  std::vector<std::pair<EdgeKind, NodeIndex>> out;
  const StableGraph& g = m.graph();
  for (EdgeIndex e = g.first_incoming(n); e != kNoSlot; e = g.next_incoming(e)) out.emplace_back(g.edge(e).kind, g.edge_source(e));
  return out;
}

// An embedder whose answers the test scripts: each call takes the next step (a vector length to
// answer with, or a failure); the texts of every call are kept. It suspends once per call, as a
// real service would.
class ScriptedEmbedder final : public FactEmbedder {
 public:
  // A default Step is a plain success for all texts. When both flags are set, `fail` wins because
  // it is tested first.
  struct Step {
    bool fail = false;
    bool abort = false;  // throws what no embedder should: not an InferenceError
    // Capped at the number of texts: the script can answer with too few vectors (0 gives an empty
    // answer) but not with too many.
    std::optional<std::size_t> count;  // vectors to answer with; all texts when absent
  };
  std::vector<Step> steps;
  std::vector<std::vector<std::string>> calls;

  // Takes no step and leaves `calls` alone; only embedding calls move the script on.
  boost::asio::awaitable<std::string> generate(const inference::GenerateRequest& request) override {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    co_return "generated: " + request.prompt;
  }

  boost::asio::awaitable<std::vector<std::vector<float>>> embed_batch(const std::vector<std::string>& texts) override {
    // Posting to the executor puts the rest of the call at the back of its queue, so other work
    // can run while the caller waits. Without it the coroutine would finish without ever
    // suspending.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    // Recorded before the step is looked up, so calls that fail are kept too and use up their
    // step.
    calls.push_back(texts);
    // `calls` already holds this call, hence the minus one: call 1 takes steps[0], and with two
    // steps call 3 gets the default success.
    const Step step = calls.size() <= steps.size() ? steps[calls.size() - 1] : Step{};
    if (step.fail) throw inference::InferenceError::inference_failed("embedding service down");
    if (step.abort) throw std::runtime_error("embedder broke");
    std::vector<std::vector<float>> out;
    const std::size_t n = step.count.value_or(texts.size());
    // The first component is the text's length in bytes, so "abc" gives {3, 1}; texts of different
    // lengths can be told apart by their vectors.
    for (std::size_t i = 0; i < n && i < texts.size(); ++i) out.push_back({static_cast<float>(texts[i].size()), 1.0f});
    co_return out;
  }
};

// Embeds a text by the vector scripted for its content (an empty vector otherwise; the first
// `embed_failures` calls fail) and answers generation requests from a script (a reply, or a model
// failure when none is left). Requests and embedded texts are kept.
class ScriptedModel final : public FactEmbedder {
 public:
  std::map<std::string, std::vector<float>> vectors;
  // An empty entry is a scripted failure and is used up like a reply. With {"a", empty, "b"} the
  // calls answer "a", throw, answer "b", then throw from there on.
  std::deque<std::optional<std::string>> replies;
  std::size_t embed_failures = 0;
  std::vector<inference::GenerateRequest> requests;
  std::vector<std::vector<std::string>> embedded;

  boost::asio::awaitable<std::string> generate(const inference::GenerateRequest& request) override {
    // Kept before the reply is chosen, so a request that ends in a failure is recorded as well.
    // Unlike ScriptedEmbedder, this class answers without suspending.
    requests.push_back(request);
    std::optional<std::string> reply;
    if (!replies.empty()) {
      reply = replies.front();
      replies.pop_front();
    }
    if (!reply) throw inference::InferenceError::inference_failed("model down");
    co_return *reply;
  }
  boost::asio::awaitable<std::vector<std::vector<float>>> embed_batch(const std::vector<std::string>& texts) override {
    embedded.push_back(texts);
    // `embedded` already counts this call: with `embed_failures` at 2, calls 1 and 2 throw and
    // call 3 is the first to answer.
    if (embedded.size() <= embed_failures) throw inference::InferenceError::inference_failed("embedding service down");
    std::vector<std::vector<float>> out;
    for (const std::string& t : texts) {
      // Texts come as a key, ": " and the content. The cut is at the first ": ", so "k: a: b"
      // looks up "a: b"; a key that holds ": " itself would be cut too early.
      const std::string content = t.substr(t.find(": ") + 2);
      auto v = vectors.find(content);
      // An unscripted text still gets its (empty) entry, which keeps the answer aligned with the
      // texts.
      out.push_back(v == vectors.end() ? std::vector<float>{} : v->second);
    }
    co_return out;
  }
};

// Checks every invariant that ties the graph to the indexes and tables; reports through gtest.
inline void check_consistency(const Memgine& m) {
  // ASSERT is used where the next lines would read through a bad slot or iterator. It leaves only
  // this function, so the calling test runs on with the remaining checks skipped.
  const StableGraph& g = m.graph();
  std::size_t occupied = 0;
  std::map<NodeIndex, int> in_layer_lists;
  // The bound also covers vacated slots, hence the test on each index.
  for (NodeIndex i = 0; i < g.node_bound(); ++i) {
    if (!g.contains(i)) continue;
    ++occupied;
    const MemoryNode& n = g.node(i);
    const auto& keys = m.key_index();
    auto k = keys.find(n.key);
    ASSERT_NE(k, keys.end()) << "node " << i << " missing from its key list";
    EXPECT_EQ(std::count(k->second.begin(), k->second.end(), i), 1) << "key list of node " << i;
    // Only the node's own list is looked at here. The loop over the four lists further down makes
    // sure that no other list holds it, so together they prove exactly one entry.
    const auto& list = m.layer_index()[layer_list_of(n.layer)];
    EXPECT_EQ(std::count(list.begin(), list.end(), i), 1) << "layer list of node " << i;
    // The edge lists hold exactly the node's edges, each once.
    for (EdgeIndex e = g.first_outgoing(i); e != kNoSlot; e = g.next_outgoing(e)) EXPECT_EQ(g.edge_source(e), i);
    for (EdgeIndex e = g.first_incoming(i); e != kNoSlot; e = g.next_incoming(e)) EXPECT_EQ(g.edge_target(e), i);
  }
  EXPECT_EQ(g.node_count(), occupied);

  std::size_t edges = 0;
  std::map<NodeIndex, int> next_out;
  std::map<NodeIndex, int> next_in;
  g.for_each_edge([&](EdgeIndex e, NodeIndex s, NodeIndex t, const MemoryEdge& edge) {
    ++edges;
    EXPECT_TRUE(g.contains(s) && g.contains(t)) << "edge " << e << " joins a vacant slot";
    // Leaves the lambda for this edge only; the walks below need two occupied ends.
    if (!g.contains(s) || !g.contains(t)) return;
    int seen_out = 0;
    // Counts how often the edge is met in its source's list: 0 means it was not linked in, 2 or
    // more that the list holds it twice.
    for (EdgeIndex x = g.first_outgoing(s); x != kNoSlot; x = g.next_outgoing(x)) seen_out += x == e;
    int seen_in = 0;
    for (EdgeIndex x = g.first_incoming(t); x != kNoSlot; x = g.next_incoming(x)) seen_in += x == e;
    EXPECT_EQ(seen_out, 1) << "edge " << e;
    EXPECT_EQ(seen_in, 1) << "edge " << e;
    // Next edges must form chains without forks, so they are counted per source and per target and
    // compared with 1 below.
    if (edge.kind == EdgeKind::Next) {
      ++next_out[s];
      ++next_in[t];
    }
  });
  EXPECT_EQ(g.edge_count(), edges);
  for (const auto& [n, count] : next_out) EXPECT_LE(count, 1) << "node " << n << " has two successors";
  for (const auto& [n, count] : next_in) EXPECT_LE(count, 1) << "node " << n << " has two predecessors";

  if (auto tail = m.last_sequence_node()) {
    ASSERT_TRUE(g.contains(*tail)) << "the chain tail names a vacant slot";
    // `next_out` has entries only for nodes with an outgoing Next edge, so no entry means no
    // successor.
    EXPECT_EQ(next_out.count(*tail), 0u) << "the chain tail has a successor";
  }

  for (const auto& [id, index] : m.id_index()) {
    ASSERT_TRUE(g.contains(index)) << "id " << id << " names a vacant slot";
    EXPECT_EQ(g.node(index).id, id);
  }
  // The reverse of the check by node above: a list may hold only live nodes of its key, and a key
  // whose last node went must be gone as well.
  for (const auto& [key, list] : m.key_index()) {
    EXPECT_FALSE(list.empty()) << "empty key list " << key;
    for (const NodeIndex i : list) {
      ASSERT_TRUE(g.contains(i)) << "key " << key << " lists a vacant slot";
      EXPECT_EQ(g.node(i).key, key);
    }
  }
  for (std::size_t l = 0; l < 4; ++l) {
    for (const NodeIndex i : m.layer_index()[l]) {
      ASSERT_TRUE(g.contains(i)) << "layer list " << l << " holds a vacant slot";
      EXPECT_EQ(layer_list_of(g.node(i).layer), l);
    }
  }
  // Slots are used again after a removal. An entry left behind in one of these tables would pass
  // to whatever node is put in the slot next.
  for (const NodeIndex i : m.pending_embeddings()) EXPECT_TRUE(g.contains(i)) << "queued vacant slot " << i;
  for (const auto& [i, v] : m.embeddings()) EXPECT_TRUE(g.contains(i)) << "vector of vacant slot " << i;
  for (const NodeIndex i : m.surfaced()) EXPECT_TRUE(g.contains(i)) << "surfaced vacant slot " << i;
  for (const auto& [i, p] : m.partition_of()) EXPECT_TRUE(g.contains(i)) << "partition of vacant slot " << i;
}

}  // namespace kiv::memgine::fixture
