// The records of the memory graph and the stable graph that holds them.
//
// `MemoryNode` is one memory item (identity statement, fact, skill, trigger, conversation turn or
// summary, observation); `MemoryEdge` one directed link with its kind, weight and creation time.
// `StableGraph` is a directed multigraph whose nodes and edges live in slot arrays addressed by
// 32-bit indices: an index stays valid while its item exists, removing an item leaves a vacant
// slot, and the next insertion takes the most recently vacated slot before appending a new one.
// Every node keeps an outgoing and an incoming edge list, each walked newest edge first.
//
// Plain values, no locks: the owner (the `Memgine`) serialises all access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/json/timestamp.hpp"
#include "kiv/memgine/text.hpp"

namespace kiv::memgine {

using NodeIndex = std::uint32_t;
using EdgeIndex = std::uint32_t;
using DateTime = json::Timestamp;

inline constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();

// Type and state of an item. `Superseded`, `Outdated` and `RetiredSkill` are the inactive kinds.
enum class NodeKind : std::uint8_t {
  Identity = 0,
  Fact = 1,
  Superseded = 2,
  Derived = 3,
  Outdated = 4,
  Skill = 5,
  RetiredSkill = 6,
  ConversationTurn = 7,
  ConversationSummary = 8,
  Observation = 9,
};

constexpr bool is_inactive(NodeKind kind) noexcept {
  return kind == NodeKind::Superseded || kind == NodeKind::Outdated || kind == NodeKind::RetiredSkill;
}
constexpr bool is_conversation(NodeKind kind) noexcept {
  return kind == NodeKind::ConversationTurn || kind == NodeKind::ConversationSummary;
}

// Kinds 5 to 7 have no name: the system never makes them, graph expansion still weighs them.
enum class EdgeKind : std::uint8_t {
  Supersedes = 0,   // newer node -> the node it replaces
  DependsOn = 1,    // dependent -> dependency
  RelatedTo = 2,    // new fact -> older active fact with the same key
  HasTrigger = 3,   // skill -> its trigger node
  Next = 4,         // earlier conversation node -> the next one in time
  DerivedFrom = 8,  // derived node -> its source
};

struct MemoryNode {
  std::string key;      // grouping key; the speaker role for conversation nodes
  std::string content;  // the body text
  std::string scope;    // where the item applies ("global" for what the system makes)
  std::string authority;
  std::vector<std::string> paths;
  std::optional<std::string> tenant;
  std::uint64_t uses = 0;
  std::uint64_t successes = 0;
  std::uint64_t failures = 0;
  std::optional<std::string> id;
  std::optional<DateTime> timestamp;
  std::optional<DateTime> expires_at;  // pruned once this is not later than "now"
  bool is_constraint = false;
  NodeKind kind = NodeKind::Fact;
  ContentKind content_kind = ContentKind::Prose;
  std::uint8_t layer = 2;  // 1 identity, 2 knowledge, 3 conversation, 4 environment

  bool operator==(const MemoryNode&) const = default;
};

struct MemoryEdge {
  EdgeKind kind = EdgeKind::RelatedTo;
  float weight = 1.0f;
  DateTime created_at{};

  bool operator==(const MemoryEdge&) const = default;
};

// Prepared summary of a group of conversation nodes.
struct NodeGroup {
  std::vector<NodeIndex> members;
  std::string summary;
  std::vector<std::string> key_facts;
  std::uint64_t first_value = 0;  // not read by the memory engine
  std::uint64_t second_value = 0;

  bool operator==(const NodeGroup&) const = default;
};

// The layer list a node of `layer` belongs to: min(max(layer, 1) - 1, 3).
constexpr std::size_t layer_list_of(std::uint8_t layer) noexcept {
  const std::size_t l = layer < 1 ? 1 : layer;
  return l - 1 < 3 ? l - 1 : 3;
}

class StableGraph {
 public:
  // Places a node in the most recently vacated slot, else a new one.
  NodeIndex add_node(MemoryNode node);
  // Adds an edge; both ends must be occupied (checked: returns kNoSlot otherwise).
  EdgeIndex add_edge(NodeIndex source, NodeIndex target, MemoryEdge edge);
  // Removes the node and every edge that starts or ends at it; returns the node, or nothing
  // when the slot is out of range or vacant.
  std::optional<MemoryNode> remove_node(NodeIndex index);
  // Removes one edge; false when its slot is out of range or vacant.
  bool remove_edge(EdgeIndex index);

  bool contains(NodeIndex index) const noexcept {
    return index < nodes_.size() && nodes_[index].node.has_value();
  }
  bool contains_edge(EdgeIndex index) const noexcept {
    return index < edges_.size() && edges_[index].edge.has_value();
  }
  // Preconditions: contains(index).
  MemoryNode& node(NodeIndex index) { return *nodes_[index].node; }
  const MemoryNode& node(NodeIndex index) const { return *nodes_[index].node; }
  const MemoryNode* find(NodeIndex index) const noexcept { return contains(index) ? &*nodes_[index].node : nullptr; }
  MemoryNode* find(NodeIndex index) noexcept { return contains(index) ? &*nodes_[index].node : nullptr; }

  // Preconditions: contains_edge(index).
  const MemoryEdge& edge(EdgeIndex index) const { return *edges_[index].edge; }
  NodeIndex edge_source(EdgeIndex index) const { return edges_[index].ends[0]; }
  NodeIndex edge_target(EdgeIndex index) const { return edges_[index].ends[1]; }

  // Heads of a node's outgoing and incoming lists, and the next edge of a list (kNoSlot at the
  // end). Walking from the head yields the most recently added edge first.
  EdgeIndex first_outgoing(NodeIndex n) const { return nodes_[n].heads[0]; }
  EdgeIndex first_incoming(NodeIndex n) const { return nodes_[n].heads[1]; }
  EdgeIndex next_outgoing(EdgeIndex e) const { return edges_[e].next[0]; }
  EdgeIndex next_incoming(EdgeIndex e) const { return edges_[e].next[1]; }

  std::size_t node_count() const noexcept { return node_count_; }
  std::size_t edge_count() const noexcept { return edge_count_; }
  // Number of node slots, occupied or vacant; every NodeIndex of the graph is below it.
  std::size_t node_bound() const noexcept { return nodes_.size(); }
  std::size_t edge_bound() const noexcept { return edges_.size(); }

  // Calls f(edge_index, source, target, edge) for every occupied edge slot in slot order.
  template <typename F>
  void for_each_edge(F&& f) const {
    for (EdgeIndex e = 0; e < edges_.size(); ++e) {
      if (edges_[e].edge) f(e, edges_[e].ends[0], edges_[e].ends[1], *edges_[e].edge);
    }
  }

 private:
  struct NodeSlot {
    std::optional<MemoryNode> node;
    EdgeIndex heads[2] = {kNoSlot, kNoSlot};  // outgoing, incoming
    NodeIndex next_free = kNoSlot;
  };
  struct EdgeSlot {
    std::optional<MemoryEdge> edge;
    NodeIndex ends[2] = {kNoSlot, kNoSlot};  // source, target
    EdgeIndex next[2] = {kNoSlot, kNoSlot};  // next outgoing of the source, next incoming of the target
    EdgeIndex next_free = kNoSlot;
  };

  void unlink(EdgeIndex e, int direction);

  std::vector<NodeSlot> nodes_;
  std::vector<EdgeSlot> edges_;
  NodeIndex free_node_ = kNoSlot;
  EdgeIndex free_edge_ = kNoSlot;
  std::size_t node_count_ = 0;
  std::size_t edge_count_ = 0;
};

}  // namespace kiv::memgine
