// The stable graph: slot arrays with LIFO reuse of vacated slots and per-node edge lists.
#include "kiv/memgine/graph.hpp"

namespace kiv::memgine {

NodeIndex StableGraph::add_node(MemoryNode node) {
  NodeIndex index;
  if (free_node_ != kNoSlot) {
    index = free_node_;
    free_node_ = nodes_[index].next_free;
    nodes_[index] = NodeSlot{};
  } else {
    index = static_cast<NodeIndex>(nodes_.size());
    nodes_.emplace_back();
  }
  nodes_[index].node = std::move(node);
  ++node_count_;
  return index;
}

EdgeIndex StableGraph::add_edge(NodeIndex source, NodeIndex target, MemoryEdge edge) {
  if (!contains(source) || !contains(target)) return kNoSlot;
  EdgeIndex index;
  if (free_edge_ != kNoSlot) {
    index = free_edge_;
    free_edge_ = edges_[index].next_free;
    edges_[index] = EdgeSlot{};
  } else {
    index = static_cast<EdgeIndex>(edges_.size());
    edges_.emplace_back();
  }
  EdgeSlot& slot = edges_[index];
  slot.edge = edge;
  slot.ends[0] = source;
  slot.ends[1] = target;
  slot.next[0] = nodes_[source].heads[0];
  slot.next[1] = nodes_[target].heads[1];
  nodes_[source].heads[0] = index;
  nodes_[target].heads[1] = index;
  ++edge_count_;
  return index;
}

// Takes edge e out of the list `direction` (0 outgoing, 1 incoming) of its end node.
void StableGraph::unlink(EdgeIndex e, int direction) {
  NodeSlot& owner = nodes_[edges_[e].ends[direction]];
  if (owner.heads[direction] == e) {
    owner.heads[direction] = edges_[e].next[direction];
    return;
  }
  for (EdgeIndex cur = owner.heads[direction]; cur != kNoSlot; cur = edges_[cur].next[direction]) {
    if (edges_[cur].next[direction] == e) {
      edges_[cur].next[direction] = edges_[e].next[direction];
      return;
    }
  }
}

bool StableGraph::remove_edge(EdgeIndex index) {
  if (!contains_edge(index)) return false;
  unlink(index, 0);
  unlink(index, 1);
  EdgeSlot& slot = edges_[index];
  slot.edge.reset();
  slot.ends[0] = slot.ends[1] = kNoSlot;
  slot.next[0] = slot.next[1] = kNoSlot;
  slot.next_free = free_edge_;
  free_edge_ = index;
  --edge_count_;
  return true;
}

std::optional<MemoryNode> StableGraph::remove_node(NodeIndex index) {
  if (!contains(index)) return std::nullopt;
  // Each removal takes the edge off both lists, so the heads move on until both are empty (an
  // edge from the node to itself leaves both lists at once).
  while (nodes_[index].heads[0] != kNoSlot) remove_edge(nodes_[index].heads[0]);
  while (nodes_[index].heads[1] != kNoSlot) remove_edge(nodes_[index].heads[1]);
  NodeSlot& slot = nodes_[index];
  std::optional<MemoryNode> node = std::move(slot.node);
  slot.node.reset();
  slot.next_free = free_node_;
  free_node_ = index;
  --node_count_;
  return node;
}

}  // namespace kiv::memgine
