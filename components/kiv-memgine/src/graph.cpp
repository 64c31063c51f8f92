// The stable graph: slot arrays with LIFO reuse of vacated slots, per-node edge lists, and the key
// groups whose edges are read from their member lists.
#include "kiv/memgine/graph.hpp"

#include <algorithm>
#include <bit>

namespace kiv::memgine {

// Stores edges in two forms behind one index type: ordinary edges sit in slots linked newest first
// from both ends, while the edges among nodes sharing a key are computed on demand from who was
// linkable when a member linked. A node joins its key group first and links at most once, which
// leaves a marker in its outgoing list that walks expand in place. One counter, stamp_, dates
// edges, joins, linkable spans and links, so the two forms merge by age. edge_count_ covers both
// forms but not markers, so whatever creates or hides a group edge must adjust it by hand.
NodeIndex StableGraph::add_node(MemoryNode node) {
  NodeIndex index;
  if (free_node_ != kNoSlot) {
    index = free_node_;
    // The next free index is read before the slot is reset. After nodes 1 and then 2 are removed,
    // the next two additions get 2 and then 1, so an index kept past a removal may name a
    // different node.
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

EdgeIndex StableGraph::take_slot() {
  EdgeIndex index;
  if (free_edge_ != kNoSlot) {
    index = free_edge_;
    // A free edge slot reuses next[0] as its link in the free list, so it must be read before the
    // reset below.
    free_edge_ = edges_[index].next[0];
    // The reset matters to link_key_group, which never writes ends[1] or next[1] of its marker and
    // relies on their defaults.
    edges_[index] = EdgeSlot{};
  } else {
    index = static_cast<EdgeIndex>(edges_.size());
    edges_.emplace_back();
  }
  return index;
}

EdgeIndex StableGraph::add_edge(NodeIndex source, NodeIndex target, MemoryEdge edge) {
  if (!contains(source) || !contains(target)) return kNoSlot;
  // Growing edges_ can move its elements, so the slot is taken before any reference into the array
  // is formed.
  const EdgeIndex index = take_slot();
  EdgeSlot& slot = edges_[index];
  slot.edge = edge;
  slot.ends[0] = source;
  slot.ends[1] = target;
  slot.next[0] = static_cast<std::uint32_t>(nodes_[source].heads[0]);
  slot.next[1] = static_cast<std::uint32_t>(nodes_[target].heads[1]);
  slot.stamp = ++stamp_;
  nodes_[source].heads[0] = index;
  nodes_[target].heads[1] = index;
  // The new edge has the highest stamp so far, so appending keeps `incoming` in ascending stamp
  // order, which the binary search in stored_edge_into_before needs.
  if (nodes_[target].member.group != kNoSlot) nodes_[target].member.incoming.push_back(index);
  ++edge_count_;
  return index;
}

// Takes edge e out of the list `direction` (0 outgoing, 1 incoming) of its end node.
void StableGraph::unlink(EdgeIndex e, int direction) {
  NodeSlot& owner = nodes_[edges_[e].ends[direction]];
  if (direction == 1 && owner.member.group != kNoSlot) {
    auto& incoming = owner.member.incoming;
    // The search runs from the newest end. A reverse iterator's base is one element further on, so
    // std::next(it).base() is the forward iterator to the element found.
    if (auto it = std::find(incoming.rbegin(), incoming.rend(), e); it != incoming.rend()) incoming.erase(std::next(it).base());
  }
  if (owner.heads[direction] == e) {
    owner.heads[direction] = edges_[e].next[direction];
    return;
  }
  // The lists are singly linked, so taking out an edge that is not the head means walking to its
  // predecessor.
  for (EdgeIndex cur = owner.heads[direction]; cur != kNoSlot; cur = edges_[cur].next[direction]) {
    if (edges_[cur].next[direction] == e) {
      edges_[cur].next[direction] = edges_[e].next[direction];
      return;
    }
  }
}

// Frees an occupied slot, a stored edge or a marker, taking it off its lists.
void StableGraph::drop_slot(EdgeIndex index) {
  EdgeSlot& slot = edges_[index];
  const bool marker = slot.marker();
  // Unlinking reads the slot's ends and next fields, so it comes before they are cleared. A marker
  // is on its source's outgoing list alone and has no target list to leave.
  unlink(index, 0);
  if (!marker) unlink(index, 1);
  slot.edge.reset();
  slot.ends[0] = slot.ends[1] = kNoSlot;
  slot.next[1] = kNoSlot;
  slot.next[0] = static_cast<std::uint32_t>(free_edge_);
  free_edge_ = index;
  // A marker was never counted itself; leave_group subtracts the edges it stood for.
  if (!marker) --edge_count_;
}

bool StableGraph::contains_edge(EdgeIndex index) const {
  // A group edge index encodes a source and target pair and not a position in edges_, so it is
  // tested before any array access.
  if (is_group_edge(index)) return group_edge_exists(group_source(index), group_target(index));
  return index < edges_.size() && edges_[index].edge.has_value() && !edges_[index].marker();
}

bool StableGraph::remove_edge(EdgeIndex index) {
  // This also stops a second removal of the same group edge from lowering the count again, since a
  // recorded pair no longer exists.
  if (!contains_edge(index)) return false;
  if (is_group_edge(index)) {
    // Only this pair is hidden; the marker and the link stay, because they also stand for the
    // source's edges to other members.
    removed_group_edges_.insert(index);
    --edge_count_;
    return true;
  }
  drop_slot(index);
  return true;
}

std::optional<MemoryNode> StableGraph::remove_node(NodeIndex index) {
  if (!contains(index)) return std::nullopt;
  // Leaving comes first because counting the group edges needs the node's link and spans. It also
  // clears the group, so the drops below need not maintain the node's `incoming` list.
  if (nodes_[index].member.group != kNoSlot) leave_group(index);
  // Each removal takes the edge off both lists, so the heads move on until both are empty (an
  // edge from the node to itself leaves both lists at once).
  while (nodes_[index].heads[0] != kNoSlot) drop_slot(nodes_[index].heads[0]);
  while (nodes_[index].heads[1] != kNoSlot) drop_slot(nodes_[index].heads[1]);
  NodeSlot& slot = nodes_[index];
  std::optional<MemoryNode> node = std::move(slot.node);
  slot.node.reset();
  slot.member = Membership{};
  slot.next_free = free_node_;
  free_node_ = index;
  --node_count_;
  return node;
}

// ---- key groups ----

bool StableGraph::linkable_at(const Membership& m, std::uint64_t stamp) noexcept {
  // Spans are in time order, so the newest one that began before the stamp decides. With spans (5,
  // 9) and (12, kOpen), stamp 7 gives true, while stamp 10 skips the second span, meets 5 and
  // gives false because 9 has passed.
  for (auto it = m.linkable.rbegin(); it != m.linkable.rend(); ++it) {
    if (it->first < stamp) return stamp < it->second;
  }
  return false;
}

void StableGraph::set_leaf(KeyGroup& group, std::uint32_t position, std::uint64_t value) {
  // The tree is an array with its root at 1 and the children of i at 2i and 2i + 1. With 4 leaves,
  // position 2 is entry 6, and its new value is carried up to entries 3 and 1. The position must
  // be below group.leaves.
  std::size_t i = group.leaves + position;
  group.tree[i] = value;
  for (i /= 2; i >= 1; i /= 2) group.tree[i] = std::max(group.tree[2 * i], group.tree[2 * i + 1]);
}

void StableGraph::rebuild_tree(KeyGroup& group) {
  // Three members give 4 leaves and 8 entries, of which entry 0 is unused. Unfilled and vacated
  // positions stay 0, which no stamp lies below.
  group.leaves = std::bit_ceil(std::max<std::size_t>(group.members.size(), 1));
  group.tree.assign(2 * group.leaves, 0);
  for (std::size_t p = 0; p < group.members.size(); ++p) {
    const NodeIndex n = group.members[p];
    if (n == kNoSlot) continue;
    const auto& spans = nodes_[n].member.linkable;
    // The last span ends latest, so its end bounds all of the member's spans: a stamp at or beyond
    // it cannot lie in any of them.
    group.tree[group.leaves + p] = spans.empty() ? 0 : spans.back().second;
  }
  for (std::size_t i = group.leaves - 1; i >= 1; --i) group.tree[i] = std::max(group.tree[2 * i], group.tree[2 * i + 1]);
}

bool StableGraph::join_key_group(NodeIndex index, bool linkable) {
  // A node is in at most one group, and joining again is refused rather than treated as a move.
  if (!contains(index) || nodes_[index].member.group != kNoSlot) return false;
  const std::string& key = nodes_[index].node->key;
  auto [it, fresh] = group_of_key_.try_emplace(key, 0);
  if (fresh) {
    if (free_groups_.empty()) {
      it->second = static_cast<std::uint32_t>(groups_.size());
      groups_.emplace_back();
    } else {
      it->second = free_groups_.back();
      free_groups_.pop_back();
    }
    groups_[it->second].key = key;
  }
  KeyGroup& group = groups_[it->second];
  Membership& m = nodes_[index].member;
  m.group = it->second;
  m.position = static_cast<std::uint32_t>(group.members.size());
  m.joined = ++stamp_;
  if (linkable) {
    m.linkable.emplace_back(m.joined, kOpen);
    ++group.linkable;
  }
  // Stored edges that reached the node before it joined, oldest first.
  for (EdgeIndex e = nodes_[index].heads[1]; e != kNoSlot; e = edges_[e].next[1]) m.incoming.push_back(e);
  // The list was walked newest first, and reversing it gives the ascending stamps that later
  // appends continue.
  std::reverse(m.incoming.begin(), m.incoming.end());
  group.members.push_back(index);
  // The leaves at least double when they run out: a fifth member takes the tree from 4 leaves to
  // 8. Both branches need the member's span to be recorded already.
  if (group.members.size() > group.leaves) {
    rebuild_tree(group);
  } else {
    set_leaf(group, m.position, linkable ? kOpen : 0);
  }
  return true;
}

void StableGraph::set_linkable(NodeIndex index, bool linkable) {
  if (!contains(index)) return;
  Membership& m = nodes_[index].member;
  if (m.group == kNoSlot) return;
  const bool now = !m.linkable.empty() && m.linkable.back().second == kOpen;
  // Repeating the current state adds no span, so spans never overlap and group.linkable counts
  // each open member once.
  if (now == linkable) return;
  KeyGroup& group = groups_[m.group];
  if (linkable) {
    m.linkable.emplace_back(++stamp_, kOpen);
    ++group.linkable;
  } else {
    // Closing a span leaves earlier links alone: a link stamped 10 still reaches a member whose
    // span becomes (5, 12). A span opened later likewise gains no edges from older links, so
    // edge_count_ does not change here.
    m.linkable.back().second = ++stamp_;
    --group.linkable;
  }
  set_leaf(group, m.position, m.linkable.back().second);
}

bool StableGraph::link_key_group(NodeIndex source, MemoryEdge edge) {
  if (!contains(source)) return false;
  Membership& m = nodes_[source].member;
  // A member links once; a second call returns false and changes nothing.
  if (m.group == kNoSlot || m.link != kNoSlot) return false;
  KeyGroup& group = groups_[m.group];
  const std::uint64_t stamp = ++stamp_;
  const EdgeIndex marker = take_slot();
  EdgeSlot& slot = edges_[marker];
  // The marker holds the one edge value for the whole link, and its place in the outgoing list
  // fixes where the group edges fall among the stored ones.
  slot.edge = edge;
  slot.stamp = stamp;
  slot.ends[0] = source;
  slot.next[0] = static_cast<std::uint32_t>(nodes_[source].heads[0]);
  nodes_[source].heads[0] = marker;
  m.marker = marker;
  m.link = static_cast<std::uint32_t>(group.links.size());
  group.links.push_back({stamp, source});
  // A member that joined last reaches every other linkable member; otherwise they are counted.
  bool last = true;
  for (std::size_t p = m.position + 1; p < group.members.size() && last; ++p) last = group.members[p] == kNoSlot;
  if (last) {
    // Nothing is newer than this stamp, so the members linkable at it are exactly those open now.
    // With three open members, linking the last adds 3 - 1 = 2 edges without a walk.
    edge_count_ += group.linkable - (linkable_at(m, stamp) ? 1 : 0);
  } else {
    for (std::uint32_t p = next_target(source, stamp, m.position); p != kNoSlot; p = next_target(source, stamp, p)) {
      ++edge_count_;
    }
  }
  return true;
}

bool StableGraph::group_edge_exists(NodeIndex source, NodeIndex target) const {
  if (!contains(source) || !contains(target) || source == target) return false;
  const Membership& s = nodes_[source].member;
  const Membership& t = nodes_[target].member;
  // Group edges run only from a later position to an earlier one, so two linked members never
  // point at each other.
  if (s.group == kNoSlot || s.link == kNoSlot || s.group != t.group || t.position >= s.position) return false;
  if (!linkable_at(t, link_stamp(source))) return false;
  return removed_group_edges_.empty() || !removed_group_edges_.contains(group_edge(source, target));
}

std::uint32_t StableGraph::next_target(NodeIndex source, std::uint64_t stamp, std::uint32_t below) const {
  const KeyGroup& group = groups_[nodes_[source].member.group];
  // Descends the tree to the last position before `below` whose span end lies after the stamp,
  // then checks the member's spans (it may have become linkable again only after the link).
  while (below != 0) {
    // Climb from the leaf left of `below` to the nearest subtree, wholly before `below`, that
    // holds a candidate.
    std::size_t i = group.leaves + below - 1;
    // With 4 leaves and `below` 3, the search starts at entry 6, position 2. If that fails, it
    // climbs to 3 and steps left to 2, the subtree of positions 0 and 1.
    bool found = group.tree[i] > stamp;
    while (!found) {
      // Move to the left neighbour subtree at the lowest level where one exists.
      while (i > 1 && (i & 1) == 0) i /= 2;
      if (i == 1) return kNoSlot;
      --i;
      found = group.tree[i] > stamp;
    }
    while (i < group.leaves) i = group.tree[2 * i + 1] > stamp ? 2 * i + 1 : 2 * i;
    const auto position = static_cast<std::uint32_t>(i - group.leaves);
    const NodeIndex target = group.members[position];
    if (linkable_at(nodes_[target].member, stamp) &&
        (removed_group_edges_.empty() || !removed_group_edges_.contains(group_edge(source, target)))) {
      return position;
    }
    // A leaf shows only the latest span end, so a member with the single span (12, kOpen) passes
    // the tree test for stamp 10 but was not linkable then. The search resumes below it.
    below = position;
  }
  return kNoSlot;
}

NodeIndex StableGraph::group_edge_into_before(NodeIndex target, std::uint64_t before, std::uint32_t link) const {
  const Membership& t = nodes_[target].member;
  const KeyGroup& group = groups_[t.group];
  for (auto span = t.linkable.rbegin(); span != t.linkable.rend(); ++span) {
    // A link reaches the target only if its stamp lies strictly inside a span, so each span is
    // searched up to its own end or `before`, whichever is earlier.
    const std::uint64_t high = std::min(span->second, before);
    if (high <= span->first) continue;
    // The last link made before `high` (the one before `link` when `before` is its stamp), then
    // back to the span's start.
    auto it = high == before && link != kNoSlot
                  ? group.links.begin() + link
                  : std::lower_bound(group.links.begin(), group.links.end(), high,
                                     [](const GroupLink& l, std::uint64_t s) { return l.stamp < s; });
    while (it != group.links.begin()) {
      --it;
      if (it->stamp <= span->first) break;
      const NodeIndex source = it->source;
      // Skips vacated links, the target's own link and links of members placed before the target,
      // since none of these gives an edge into it.
      if (source == kNoSlot || source == target || nodes_[source].member.position <= t.position) continue;
      if (removed_group_edges_.empty() || !removed_group_edges_.contains(group_edge(source, target))) return source;
    }
  }
  return kNoSlot;
}

EdgeIndex StableGraph::stored_edge_into_before(NodeIndex target, std::uint64_t before) const {
  const auto& incoming = nodes_[target].member.incoming;
  auto it = std::lower_bound(incoming.begin(), incoming.end(), before,
                             [&](EdgeIndex e, std::uint64_t s) { return edges_[e].stamp < s; });
  return it == incoming.begin() ? kNoSlot : *std::prev(it);
}

EdgeIndex StableGraph::newer_incoming(EdgeIndex stored, NodeIndex target, NodeIndex source) const {
  if (source == kNoSlot) return stored;
  // Stamps come from one counter, so a stored edge and a link never tie.
  if (stored != kNoSlot && edges_[stored].stamp > link_stamp(source)) return stored;
  return group_edge(source, target);
}

EdgeIndex StableGraph::resolve_outgoing(EdgeIndex slot) const {
  while (slot != kNoSlot && edges_[slot].marker()) {
    const NodeIndex source = edges_[slot].ends[0];
    const Membership& m = nodes_[source].member;
    // A marker whose targets are all gone or removed yields nothing, and the loop moves on to the
    // slot after it.
    const std::uint32_t p = next_target(source, edges_[slot].stamp, m.position);
    if (p != kNoSlot) return group_edge(source, groups_[m.group].members[p]);
    slot = edges_[slot].next[0];
  }
  return slot;
}

EdgeIndex StableGraph::next_group_outgoing(EdgeIndex e) const {
  const NodeIndex source = group_source(e);
  const Membership& m = nodes_[source].member;
  const std::uint32_t p = next_target(source, link_stamp(source), nodes_[group_target(e)].member.position);
  if (p != kNoSlot) return group_edge(source, groups_[m.group].members[p]);
  // Once the link's targets run out, the walk resumes in the stored list just after the marker.
  return resolve_outgoing(edges_[m.marker].next[0]);
}

EdgeIndex StableGraph::first_incoming_of_member(NodeIndex n) const {
  return newer_incoming(nodes_[n].heads[1], n, group_edge_into_before(n, kOpen));
}

EdgeIndex StableGraph::next_incoming_of_member(EdgeIndex e) const {
  const NodeIndex target = edges_[e].ends[1];
  return newer_incoming(edges_[e].next[1], target, group_edge_into_before(target, edges_[e].stamp));
}

EdgeIndex StableGraph::next_group_incoming(EdgeIndex e) const {
  const NodeIndex target = group_target(e);
  const NodeIndex source = group_source(e);
  const std::uint64_t stamp = link_stamp(source);
  // Passing the link's index lets the search start right at that link instead of finding its stamp
  // by binary search.
  return newer_incoming(stored_edge_into_before(target, stamp), target,
                        group_edge_into_before(target, stamp, nodes_[source].member.link));
}

void StableGraph::compact_group(std::uint32_t g) {
  KeyGroup& group = groups_[g];
  // Erasing keeps the members' relative order, and so every edge's direction. Group edge indexes
  // name nodes, not positions, so they stay valid, but the stored positions, link numbers and tree
  // must all be renewed.
  std::erase(group.members, kNoSlot);
  for (std::size_t p = 0; p < group.members.size(); ++p) nodes_[group.members[p]].member.position = static_cast<std::uint32_t>(p);
  std::erase_if(group.links, [](const GroupLink& l) { return l.source == kNoSlot; });
  for (std::size_t l = 0; l < group.links.size(); ++l) nodes_[group.links[l].source].member.link = static_cast<std::uint32_t>(l);
  group.vacant = 0;
  group.vacant_links = 0;
  rebuild_tree(group);
}

// Takes a member out of its group with its group edges (counted here; the edges themselves go
// with the member list entry).
void StableGraph::leave_group(NodeIndex index) {
  Membership& m = nodes_[index].member;
  const std::uint32_t g = m.group;
  std::size_t edges = 0;
  if (m.link != kNoSlot) {
    for (std::uint32_t p = next_target(index, link_stamp(index), m.position); p != kNoSlot;
         p = next_target(index, link_stamp(index), p)) {
      ++edges;
    }
  }
  for (NodeIndex s = group_edge_into_before(index, kOpen); s != kNoSlot;
       s = group_edge_into_before(index, link_stamp(s), nodes_[s].member.link)) {
    ++edges;
  }
  edge_count_ -= edges;
  if (!removed_group_edges_.empty()) {
    // Done after the counting, which must skip removed edges. Left behind, a pair would hide an
    // edge of whichever node later reuses this index.
    std::erase_if(removed_group_edges_, [&](EdgeIndex e) { return group_source(e) == index || group_target(e) == index; });
  }
  KeyGroup& group = groups_[g];
  if (!m.linkable.empty() && m.linkable.back().second == kOpen) --group.linkable;
  // The entry becomes a hole so that other members keep their positions, and its zero leaf keeps
  // searches away from it.
  group.members[m.position] = kNoSlot;
  set_leaf(group, m.position, 0);
  ++group.vacant;
  if (m.link != kNoSlot) {
    // The link keeps its stamp, so binary searches over the links still see ascending order.
    group.links[m.link].source = kNoSlot;
    ++group.vacant_links;
  }
  m.group = kNoSlot;
  if (group.vacant == group.members.size()) {
    group_of_key_.erase(group.key);
    group = KeyGroup{};
    // Holes are tolerated until they exceed both 16 and half the list, which spreads the cost of
    // compaction: of 40 members, the 21st vacancy triggers it, since 42 > 40.
    free_groups_.push_back(g);
  } else if (group.vacant > 16 && 2 * group.vacant > group.members.size()) {
    compact_group(g);
  } else if (group.vacant_links > 16 && 2 * group.vacant_links > group.links.size()) {
    compact_group(g);
  }
}

}  // namespace kiv::memgine
