// The records of the memory graph and the stable graph that holds them.
//
// `MemoryNode` is one memory item (identity statement, fact, skill, trigger, conversation turn or
// summary, observation); `MemoryEdge` one directed link with its kind, weight and creation time.
// `StableGraph` is a directed multigraph whose nodes and stored edges live in slot arrays
// addressed by 32-bit indices: an index stays valid while its item exists, removing an item
// leaves a vacant slot, and the next insertion takes the most recently vacated slot before
// appending a new one. Every node keeps an outgoing and an incoming edge list, each walked newest
// edge first.
//
// Key groups: nodes may join the group of their key, in joining order, and be marked linkable or
// not at any time. A member that links to its group gets, at that moment, one edge to every
// linkable member before it (all with the same kind, weight and time), and the group keeps only
// the rule: the edges are read from the member list and each member's linkable spans, so a group
// of n members costs memory in n, not n squared. Such an edge is stored only when it is removed
// (as a mark that it is gone); it goes with either end like any other. Readers see every edge
// the same way: in both end lists, at the place of its creation time, by the same handle.
//
// Edge handles: a stored edge's handle is its slot; a group edge's handle names its two ends.
// Handles stay valid while the edge exists and the graph does not change.
//
// Plain values, no locks: the owner (the `Memgine`) serialises all access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kiv/json/timestamp.hpp"
#include "kiv/memgine/text.hpp"

namespace kiv::memgine {

using NodeIndex = std::uint32_t;
using EdgeIndex = std::uint64_t;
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
  // Removes one edge; false when it does not exist.
  bool remove_edge(EdgeIndex index);

  // Puts an occupied node that is in no group at the end of the group of its key; false otherwise.
  bool join_key_group(NodeIndex index, bool linkable);
  // Marks a group member linkable or not from now on; nothing for a node in no group.
  void set_linkable(NodeIndex index, bool linkable);
  // Links a group member that has not linked yet to every linkable member before it, the nearest
  // member's edge newest; false (nothing added) when it is in no group or has linked before.
  bool link_key_group(NodeIndex source, MemoryEdge edge);

  bool contains(NodeIndex index) const noexcept {
    return index < nodes_.size() && nodes_[index].node.has_value();
  }
  bool contains_edge(EdgeIndex index) const;
  // Preconditions: contains(index).
  MemoryNode& node(NodeIndex index) { return *nodes_[index].node; }
  const MemoryNode& node(NodeIndex index) const { return *nodes_[index].node; }
  const MemoryNode* find(NodeIndex index) const noexcept { return contains(index) ? &*nodes_[index].node : nullptr; }
  MemoryNode* find(NodeIndex index) noexcept { return contains(index) ? &*nodes_[index].node : nullptr; }

  // Preconditions: contains_edge(index).
  const MemoryEdge& edge(EdgeIndex index) const {
    return is_group_edge(index) ? *edges_[nodes_[group_source(index)].member.marker].edge : *edges_[index].edge;
  }
  NodeIndex edge_source(EdgeIndex index) const {
    return is_group_edge(index) ? group_source(index) : edges_[index].ends[0];
  }
  NodeIndex edge_target(EdgeIndex index) const {
    return is_group_edge(index) ? group_target(index) : edges_[index].ends[1];
  }

  // Heads of a node's outgoing and incoming lists, and the next edge of a list (kNoSlot at the
  // end). Walking from the head yields the most recently added edge first.
  EdgeIndex first_outgoing(NodeIndex n) const { return stored_or_resolved(nodes_[n].heads[0]); }
  EdgeIndex first_incoming(NodeIndex n) const {
    const NodeSlot& slot = nodes_[n];
    return slot.member.group == kNoSlot || !reached_by_links(slot.member) ? slot.heads[1] : first_incoming_of_member(n);
  }
  EdgeIndex next_outgoing(EdgeIndex e) const {
    return is_group_edge(e) ? next_group_outgoing(e) : stored_or_resolved(edges_[e].next[0]);
  }
  EdgeIndex next_incoming(EdgeIndex e) const {
    if (is_group_edge(e)) return next_group_incoming(e);
    const Membership& target = nodes_[edges_[e].ends[1]].member;
    return target.group == kNoSlot || !reached_by_links(target) ? edges_[e].next[1] : next_incoming_of_member(e);
  }

  std::size_t node_count() const noexcept { return node_count_; }
  std::size_t edge_count() const noexcept { return edge_count_; }
  // Number of node slots, occupied or vacant; every NodeIndex of the graph is below it.
  std::size_t node_bound() const noexcept { return nodes_.size(); }
  // Number of edge slots, occupied or vacant; every stored edge's handle is below it.
  std::size_t edge_bound() const noexcept { return edges_.size(); }

  // Calls f(edge_index, source, target, edge) for every edge: the stored ones in slot order, then
  // the group edges, group by group, each member's in the order of its outgoing list.
  template <typename F>
  void for_each_edge(F&& f) const {
    for (EdgeIndex e = 0; e < edges_.size(); ++e) {
      if (edges_[e].edge && !edges_[e].marker()) f(e, edges_[e].ends[0], edges_[e].ends[1], *edges_[e].edge);
    }
    for (const KeyGroup& group : groups_) {
      for (const GroupLink& link : group.links) {
        if (link.source == kNoSlot) continue;
        const MemoryEdge& edge = *edges_[nodes_[link.source].member.marker].edge;
        for (std::uint32_t p = next_target(link.source, link.stamp, nodes_[link.source].member.position); p != kNoSlot;
             p = next_target(link.source, link.stamp, p)) {
          const NodeIndex target = group.members[p];
          f(group_edge(link.source, target), link.source, target, edge);
        }
      }
    }
  }

 private:
  static constexpr std::uint64_t kOpen = std::numeric_limits<std::uint64_t>::max();

  // A node's place in its key group.
  struct Membership {
    std::uint32_t group = kNoSlot;
    std::uint32_t position = 0;    // in the group's member list
    std::uint32_t link = kNoSlot;  // its entry in the group's links, once it has linked
    EdgeIndex marker = kNoSlot;    // the slot standing for its group edges in its outgoing list
    std::uint64_t joined = 0;      // stamp of joining: no link made before reaches it
    // The spans (start, end) of stamps in which it was linkable, oldest first; kOpen: still is.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> linkable;
    std::vector<EdgeIndex> incoming;  // its stored incoming edges, oldest first
  };
  struct GroupLink {
    std::uint64_t stamp;
    NodeIndex source;  // kNoSlot once removed
  };
  struct KeyGroup {
    std::string key;
    std::vector<NodeIndex> members;  // joining order; kNoSlot once removed
    // Over the member positions, the maximum of each member's last span end (0: none): the
    // members that may be linkable at a stamp are found without visiting the others.
    std::vector<std::uint64_t> tree;
    std::size_t leaves = 0;
    std::vector<GroupLink> links;  // stamp order
    std::size_t linkable = 0;      // members linkable now
    std::size_t vacant = 0;        // removed entries among the members
    std::size_t vacant_links = 0;
  };
  // The list heads and the group place first: the edge walks read them together.
  struct NodeSlot {
    EdgeIndex heads[2] = {kNoSlot, kNoSlot};  // outgoing, incoming
    NodeIndex next_free = kNoSlot;
    Membership member;
    std::optional<MemoryNode> node;
  };
  // A marker (an occupied slot without a target) stands for its source's group edges and is in
  // no incoming list. A vacant slot's next[0] is the next vacant slot.
  struct EdgeSlot {
    std::optional<MemoryEdge> edge;
    NodeIndex ends[2] = {kNoSlot, kNoSlot};      // source, target
    std::uint32_t next[2] = {kNoSlot, kNoSlot};  // next outgoing of the source, next incoming of the target
    std::uint64_t stamp = 0;  // order of creation among edges, links and linkable changes
    bool marker() const noexcept { return ends[1] == kNoSlot; }
  };

  static constexpr bool is_group_edge(EdgeIndex e) noexcept { return e > 0xFFFFFFFFull; }
  static constexpr EdgeIndex group_edge(NodeIndex source, NodeIndex target) noexcept {
    return ((static_cast<EdgeIndex>(source) + 1) << 32) | target;
  }
  static constexpr NodeIndex group_source(EdgeIndex e) noexcept { return static_cast<NodeIndex>((e >> 32) - 1); }
  static constexpr NodeIndex group_target(EdgeIndex e) noexcept { return static_cast<NodeIndex>(e & 0xFFFFFFFFull); }

  EdgeIndex take_slot();
  void unlink(EdgeIndex e, int direction);
  void drop_slot(EdgeIndex e);
  static bool linkable_at(const Membership& m, std::uint64_t stamp) noexcept;
  bool group_edge_exists(NodeIndex source, NodeIndex target) const;
  // The position of the nearest member before `below` that `source`'s link at `stamp` reached
  // (kNoSlot when none).
  std::uint32_t next_target(NodeIndex source, std::uint64_t stamp, std::uint32_t below) const;
  // The newest group edge into `target` created before `before`: its source, else kNoSlot.
  // `link`: the entry of the group link whose stamp `before` is, when it is one.
  NodeIndex group_edge_into_before(NodeIndex target, std::uint64_t before, std::uint32_t link = kNoSlot) const;
  // The newest stored edge into member `target` created before `before`, else kNoSlot.
  EdgeIndex stored_edge_into_before(NodeIndex target, std::uint64_t before) const;
  // Resolves a slot of an outgoing list: a marker becomes its first group edge (or what follows).
  EdgeIndex resolve_outgoing(EdgeIndex slot) const;
  EdgeIndex stored_or_resolved(EdgeIndex slot) const {
    return slot == kNoSlot || !edges_[slot].marker() ? slot : resolve_outgoing(slot);
  }
  EdgeIndex next_group_outgoing(EdgeIndex e) const;
  EdgeIndex next_group_incoming(EdgeIndex e) const;
  EdgeIndex first_incoming_of_member(NodeIndex n) const;
  EdgeIndex next_incoming_of_member(EdgeIndex e) const;
  // Of a stored edge and a group edge into one node, the newer (either may be kNoSlot).
  EdgeIndex newer_incoming(EdgeIndex stored, NodeIndex target, NodeIndex group_source) const;
  std::uint64_t link_stamp(NodeIndex source) const {
    const Membership& m = nodes_[source].member;
    return groups_[m.group].links[m.link].stamp;
  }
  // Whether a link was made after the member joined (else no group edge reaches it).
  bool reached_by_links(const Membership& m) const {
    const auto& links = groups_[m.group].links;
    return !links.empty() && links.back().stamp > m.joined;
  }
  void set_leaf(KeyGroup& group, std::uint32_t position, std::uint64_t value);
  void rebuild_tree(KeyGroup& group);
  void compact_group(std::uint32_t group);
  void leave_group(NodeIndex index);

  std::vector<NodeSlot> nodes_;
  std::vector<EdgeSlot> edges_;
  NodeIndex free_node_ = kNoSlot;
  EdgeIndex free_edge_ = kNoSlot;
  std::size_t node_count_ = 0;
  std::size_t edge_count_ = 0;
  std::uint64_t stamp_ = 0;
  std::vector<KeyGroup> groups_;
  std::vector<std::uint32_t> free_groups_;
  std::unordered_map<std::string, std::uint32_t> group_of_key_;
  std::unordered_set<EdgeIndex> removed_group_edges_;
};

}  // namespace kiv::memgine
