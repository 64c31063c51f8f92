// The memory store: insertion, removal and its index upkeep, lookups, the time chain, node
// groups, supersession, pruning and collection.
#include "kiv/memgine/memgine.hpp"

#include <algorithm>
#include <stdexcept>

namespace kiv::memgine {

// Keeps the node graph and the structures beside it in step: the id, key and layer indexes,
// embeddings, the word index's marks and the `Next` chain of conversation nodes. Nodes enter
// through `insert_node` and leave through `remove_batch`, whose callers decide whether the chain
// is rebuilt. Supersession only changes a node's kind and adds an edge; `gc_superseded_nodes`
// later follows those edges to choose what to remove. The clock is held by pointer, so it must
// outlive the store.
Memgine::Memgine(MemgineSettings settings, const base::Clock& clock) : settings_(settings), clock_(&clock) {
  if (settings_.chunk_max_turns == 0) throw std::invalid_argument("chunk_max_turns must be at least 1");
}

DateTime Memgine::now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->system_now());
}

bool Memgine::add_edge(NodeIndex source, NodeIndex target, EdgeKind kind, float weight) {
  // The edge is stamped with the current clock time, so `Next` edges made by a rebuild carry the
  // time of the rebuild, not that of their nodes.
  return graph_.add_edge(source, target, MemoryEdge{kind, weight, now()}) != kNoSlot;
}

NodeIndex Memgine::insert_node(MemoryNode node) {
  // The list and the conversation flag are read before `node` is moved into the graph.
  const std::size_t list = layer_list_of(node.layer);
  const bool conversation = is_conversation(node.kind);
  const NodeIndex index = graph_.add_node(std::move(node));
  // Knowledge-list nodes are the ones that can be live facts: the facts a new fact relates to.
  if (list == 1) graph_.join_key_group(index, graph_.node(index).kind == NodeKind::Fact);
  if (slot_generation_.size() <= index) slot_generation_.resize(index + 1, 0);
  // A fresh number for each insertion lets the word index tell a reused slot from its former node:
  // it skips a marked slot whose generation is unchanged.
  slot_generation_[index] = next_generation_++;
  mark_for_index(index);
  const MemoryNode& n = graph_.node(index);
  // With a repeated id, the latest node inserted takes over the lookup.
  if (n.id) id_index_.insert_or_assign(*n.id, index);
  key_index_[n.key].push_back(index);
  layer_index_[list].push_back(index);
  if (conversation) {
    // Every removal forgets or rebuilds the tail, so it always names a live node here.
    if (last_sequence_node_ && graph_.contains(*last_sequence_node_)) {
      // Links in order of arrival without comparing timestamps; `rebuild_time_chain` is what
      // orders by time.
      add_edge(*last_sequence_node_, index, EdgeKind::Next, 1.0f);
    }
    last_sequence_node_ = index;
  }
  return index;
}

void Memgine::unindex_node(NodeIndex index, const MemoryNode& node) {
  if (node.id) {
    // The entry may by now name a later node with the same id, and that one must stay findable.
    auto it = id_index_.find(*node.id);
    if (it != id_index_.end() && it->second == index) id_index_.erase(it);
  }
  auto keys = key_index_.find(node.key);
  if (keys != key_index_.end()) {
    std::erase(keys->second, index);
    if (keys->second.empty()) key_index_.erase(keys);
  }
}

// Returns how many live nodes were removed. Empty slots and repeated indices are skipped, because
// `find` yields null once a node is gone. The layer lists and the embedding queue are swept once
// per batch rather than once per node.
std::size_t Memgine::remove_batch(std::span<const NodeIndex> indices) {
  std::unordered_set<NodeIndex> removed;
  std::array<bool, 4> lists_touched{};
  for (const NodeIndex index : indices) {
    const MemoryNode* node = graph_.find(index);
    if (node == nullptr) continue;
    // Must come before `graph_.remove_node`, since it reads the id and key from the node itself.
    unindex_node(index, *node);
    lists_touched[layer_list_of(node->layer)] = true;
    // What belongs to the slot goes with its node, so a node that later takes the slot starts
    // without another node's vector, mark, partition or queue entry.
    embeddings_.erase(index);
    surfaced_.erase(index);
    partition_of_.erase(index);
    skill_cache_.erase(index);
    turn_marks_.erase(index);
    if (last_sequence_node_ == index) last_sequence_node_.reset();
    mark_for_index(index);
    graph_.remove_node(index);
    removed.insert(index);
  }
  if (removed.empty()) return 0;
  for (std::size_t l = 0; l < layer_index_.size(); ++l) {
    if (lists_touched[l]) std::erase_if(layer_index_[l], [&](NodeIndex i) { return removed.contains(i); });
  }
  std::erase_if(pending_embeddings_, [&](NodeIndex i) { return removed.contains(i); });
  return removed.size();
}

void Memgine::rebuild_time_chain() {
  std::vector<std::pair<DateTime, NodeIndex>> chain;
  for (NodeIndex i = 0; i < graph_.node_bound(); ++i) {
    const MemoryNode* node = graph_.find(i);
    if (node != nullptr && is_conversation(node->kind) && node->timestamp) chain.emplace_back(*node->timestamp, i);
  }
  // Nodes with equal timestamps keep ascending slot order, as they were collected that way and the
  // sort is stable.
  std::stable_sort(chain.begin(), chain.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<EdgeIndex> next_edges;
  // Edges are collected first and removed afterwards, so the walk never runs over a list that is
  // being changed.
  graph_.for_each_edge([&](EdgeIndex e, NodeIndex, NodeIndex, const MemoryEdge& edge) {
    if (edge.kind == EdgeKind::Next) next_edges.push_back(e);
  });
  for (const EdgeIndex e : next_edges) graph_.remove_edge(e);
  for (std::size_t i = 1; i < chain.size(); ++i) add_edge(chain[i - 1].second, chain[i].second, EdgeKind::Next, 1.0f);
  last_sequence_node_ = chain.empty() ? std::nullopt : std::optional<NodeIndex>(chain.back().second);
}

void Memgine::remove_nodes(std::span<const NodeIndex> indices) {
  remove_batch(indices);
  rebuild_time_chain();
}

// Returns false for an empty slot. The chain is not rebuilt here: if the node was the tail, the
// next conversation node starts without an incoming `Next` edge.
bool Memgine::remove_node(NodeIndex index) {
  const NodeIndex one[] = {index};
  return remove_batch(one) == 1;
}

std::optional<NodeRef> Memgine::lookup_node_by_id(std::string_view id) const {
  auto it = id_index_.find(id);
  if (it == id_index_.end()) return std::nullopt;
  const MemoryNode* node = graph_.find(it->second);
  if (node == nullptr) return std::nullopt;
  return NodeRef{it->second, node};
}

std::vector<NodeRef> Memgine::nodes_of_layer(std::uint8_t layer) const {
  std::vector<NodeRef> out;
  for (const NodeIndex index : layer_index_[layer_list_of(layer)]) {
    if (const MemoryNode* node = graph_.find(index)) out.emplace_back(index, node);
  }
  return out;
}

std::vector<NodeRef> Memgine::live_facts() const {
  std::vector<NodeRef> out;
  for (const NodeIndex index : layer_index_[1]) {
    const MemoryNode* node = graph_.find(index);
    // A superseded fact stays in its layer list until it is removed, so the kind has to be checked
    // as well.
    if (node != nullptr && node->kind == NodeKind::Fact) out.emplace_back(index, node);
  }
  return out;
}

double Memgine::embedding_coverage() const {
  std::size_t live = 0;
  for (const NodeIndex index : layer_index_[1]) {
    const MemoryNode* node = graph_.find(index);
    if (node != nullptr && node->kind == NodeKind::Fact) ++live;
  }
  // Three embeddings over four live facts give 0.75; with no live fact the divisor is 1, which
  // avoids dividing by zero.
  return static_cast<double>(embeddings_.size()) / static_cast<double>(live == 0 ? 1 : live);
}

std::optional<NodeGroup> Memgine::remove_group_matching_nodes(std::span<const NodeIndex> indices) {
  const std::unordered_set<NodeIndex> given(indices.begin(), indices.end());
  if (given.empty() || node_groups_.empty()) return std::nullopt;
  for (auto it = node_groups_.begin(); it != node_groups_.end(); ++it) {
    std::size_t count = 0;
    for (const NodeIndex member : it->members) count += given.contains(member) ? 1 : 0;
    // Half is rounded down: two given members suffice for a group of five. For a group of one the
    // half is 0, so the first test still demands a real match. The first group that qualifies is
    // taken out and returned; its nodes stay in the graph.
    if (count >= 1 && count >= it->members.size() / 2) {
      NodeGroup group = std::move(*it);
      node_groups_.erase(it);
      return group;
    }
  }
  return std::nullopt;
}

std::uint64_t Memgine::estimate_tokens(const MemoryNode& node) noexcept {
  // Counts bytes of the content, not characters, and leaves out the key: 11 bytes give 2, and
  // empty content still gives 1.
  const std::uint64_t quotient = node.content.size() / 4;
  return quotient <= 1 ? 1 : quotient;
}

bool Memgine::set_kind(NodeIndex index, NodeKind kind) {
  MemoryNode* node = graph_.find(index);
  if (node == nullptr) return false;
  node->kind = kind;
  // A kind change has to reach both the key group, which links only facts, and the word index,
  // which drops inactive nodes.
  graph_.set_linkable(index, kind == NodeKind::Fact);
  mark_for_index(index);
  return true;
}

void Memgine::queue_pending_embedding(NodeIndex index) {
  if (embedder_) pending_embeddings_.push_back(index);
}

// Returns the superseded node, the nodes that depend on it directly and the derived nodes it made
// outdated; the effect goes one step and is not passed on further. An unknown id changes nothing
// and returns an empty set.
std::unordered_set<NodeIndex> Memgine::supersede_fact_by_id(NodeIndex new_node, std::string_view id) {
  std::unordered_set<NodeIndex> touched;
  auto it = id_index_.find(id);
  if (it == id_index_.end() || !graph_.contains(it->second)) return touched;
  const NodeIndex old = it->second;
  graph_.node(old).kind = NodeKind::Superseded;
  graph_.set_linkable(old, false);
  mark_for_index(old);
  // The edge runs from new to old, which is why `gc_superseded_nodes` looks for the superseder
  // among incoming edges.
  add_edge(new_node, old, EdgeKind::Supersedes, 1.0f);
  touched.insert(old);
  for (EdgeIndex e = graph_.first_incoming(old); e != kNoSlot; e = graph_.next_incoming(e)) {
    const NodeIndex source = graph_.edge_source(e);
    if (source == old) continue;
    const EdgeKind kind = graph_.edge(e).kind;
    if (kind == EdgeKind::DependsOn) {
      // Dependents are only reported; their kind stays as it was.
      touched.insert(source);
    } else if (kind == EdgeKind::DerivedFrom && graph_.node(source).kind == NodeKind::Derived) {
      graph_.node(source).kind = NodeKind::Outdated;
      mark_for_index(source);
      touched.insert(source);
    }
  }
  return touched;
}

void Memgine::prune_expired_nodes(DateTime now) {
  std::vector<NodeIndex> expired;
  for (NodeIndex i = 0; i < graph_.node_bound(); ++i) {
    const MemoryNode* node = graph_.find(i);
    // A node expiring exactly at `now` counts as expired.
    if (node != nullptr && node->expires_at && *node->expires_at <= now) expired.push_back(i);
  }
  // The chain is rebuilt so that its tail never names a removed (or later reused) slot.
  if (remove_batch(expired) != 0) rebuild_time_chain();
}

// Climbs from each inactive node towards an active one, counting steps. If A is superseded by B
// and B by an active C, B has depth 1 and A depth 2, so a `max_depth` of 1 keeps B and removes A,
// while 0 removes both.
std::size_t Memgine::gc_superseded_nodes(std::uint64_t max_depth) {
  // The node that supersedes `n` through its most recent `Supersedes` edge.
  auto superseder = [&](NodeIndex n) -> std::optional<NodeIndex> {
    for (EdgeIndex e = graph_.first_incoming(n); e != kNoSlot; e = graph_.next_incoming(e)) {
      if (graph_.edge(e).kind == EdgeKind::Supersedes) return graph_.edge_source(e);
    }
    return std::nullopt;
  };
  const std::uint64_t nodes = graph_.node_count();
  std::vector<NodeIndex> doomed;
  for (NodeIndex c = 0; c < graph_.node_bound(); ++c) {
    const MemoryNode* node = graph_.find(c);
    if (node == nullptr || !is_inactive(node->kind)) continue;
    NodeIndex cur = c;
    std::uint64_t depth = 0;
    bool remove = false;
    while (true) {
      const std::optional<NodeIndex> up = superseder(cur);
      // Where the climb ends at an inactive node that nothing supersedes, the starting node goes
      // whatever `max_depth` is.
      if (!up) {
        remove = true;
        break;
      }
      ++depth;
      if (!is_inactive(graph_.node(*up).kind)) {
        remove = depth > max_depth;
        break;
      }
      // A walk longer than the graph goes round a loop of inactive nodes and never meets an
      // active one, however large the kept depth.
      if (depth > max_depth || depth > nodes) {
        remove = true;
        break;
      }
      cur = *up;
    }
    if (remove) doomed.push_back(c);
  }
  // Removal waits until every node has been judged: taking B out early would cut the path from A
  // to C and change the verdict on A.
  const std::size_t removed = remove_batch(doomed);
  if (removed != 0) rebuild_time_chain();
  return removed;
}

}  // namespace kiv::memgine
