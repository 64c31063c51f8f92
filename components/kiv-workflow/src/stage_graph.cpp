// The numbered stage graph.
#include "stage_graph.hpp"

#include <bit>
#include <functional>

namespace kiv::workflow {

// Turns a workflow's names into dense numbers and answers look-ups over them. The constructor
// interns stage ids, edge ends and the start, adding exactly one stage_of_ entry for each new node
// so that the two numberings stay in step, and then groups the edges by source. slot_of does the
// probing for both intern, which may add a name, and node, which cannot; find_stage and next_stage
// build on node.
StageGraph::StageGraph(const Workflow& workflow) : workflow_(workflow) {
  // Most edge ends name stages: room for the stages first, grown when the names fill half.
  slots_.assign(std::bit_ceil(2 * (workflow.stages.size() + 1)), Slot{});
  name_end_.reserve(workflow.stages.size() + 2);
  // The leading 0 gives node 0 a start offset and makes node_count() one less than the vector's
  // size.
  name_end_.push_back(0);
  text_.reserve(8 * (workflow.stages.size() + 1));
  stage_of_.reserve(workflow.stages.size() + 1);

  for (std::size_t i = 0; i < workflow.stages.size(); ++i) {
    const Stage& stage = workflow.stages[i];
    bool added = false;
    intern(stage.id, added);
    if (added) {
      stage_of_.push_back(&stage);
    } else {
      duplicates_.push_back(i);
    }
  }
  edge_ends_.reserve(2 * workflow.edges.size());
  for (const Edge& edge : workflow.edges) {
    bool added = false;
    edge_ends_.push_back(intern(edge.from, added));
    if (added) stage_of_.push_back(nullptr);
    edge_ends_.push_back(intern(edge.to, added));
    if (added) stage_of_.push_back(nullptr);
  }
  bool added = false;
  intern(workflow.start, added);
  if (added) stage_of_.push_back(nullptr);

  // Outgoing edges grouped by source, each group in edge order (a counting sort).
  out_begin_.assign(node_count() + 1, 0);
  // Edges from nodes 0, 2, 0 among three nodes give counts [0, 2, 0, 1], then begins [0, 2, 2, 3]
  // and out_edges_ [0, 2, 1].
  for (std::size_t e = 0; e < workflow.edges.size(); ++e) ++out_begin_[edge_from(e) + 1];
  for (std::size_t n = 0; n < node_count(); ++n) out_begin_[n + 1] += out_begin_[n];
  out_edges_.resize(workflow.edges.size());
  // A copy serves as the write cursors, since out_begin_ itself must stay unchanged for outgoing.
  std::vector<std::uint32_t> fill(out_begin_.begin(), out_begin_.end() - 1);
  for (std::size_t e = 0; e < workflow.edges.size(); ++e) out_edges_[fill[edge_from(e)]++] = static_cast<std::uint32_t>(e);
}

namespace {

std::uint32_t hash_of(std::string_view name) {
  return static_cast<std::uint32_t>(std::hash<std::string_view>{}(name));
}

// Byte equality without a library call for the short names stages usually have.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() > 16) return a == b;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace

// Returns the slot holding the name or the empty slot where it belongs. The mask needs a
// power-of-two size: with 8 slots, tag 29 starts at 5 and goes on to 6, 7, 0. The loop ends
// because the table always has empty slots.
std::pair<std::size_t, std::uint32_t> StageGraph::slot_of(std::string_view name) const {
  const std::uint32_t tag = hash_of(name);
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = tag & mask;
  while (slots_[slot].node != 0 && (slots_[slot].hash != tag || !same_name(this->name(slots_[slot].node - 1), name)))
    slot = (slot + 1) & mask;
  return {slot, tag};
}

StageGraph::Node StageGraph::intern(std::string_view name, bool& added) {
  const auto [slot, tag] = slot_of(name);
  if (slots_[slot].node != 0) {
    added = false;
    return slots_[slot].node - 1;
  }
  added = true;
  text_.append(name);
  name_end_.push_back(static_cast<std::uint32_t>(text_.size()));
  // Text and end offset are appended first, so node_count() already equals the new node plus one,
  // the form a slot stores.
  slots_[slot] = Slot{static_cast<std::uint32_t>(node_count()), tag};
  // With 8 slots the fifth name triggers growth to 16. Entries are placed again by their stored
  // hash, without comparing names, as they are all distinct.
  if (2 * node_count() > slots_.size()) {
    std::vector<Slot> old(2 * slots_.size(), Slot{});
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& entry : old) {
      if (entry.node == 0) continue;
      std::size_t at = entry.hash & mask;
      while (slots_[at].node != 0) at = (at + 1) & mask;
      slots_[at] = entry;
    }
  }
  return static_cast<Node>(node_count() - 1);
}

std::optional<StageGraph::Node> StageGraph::node(std::string_view name) const {
  const std::uint32_t found = slots_[slot_of(name).first].node;
  if (found == 0) return std::nullopt;
  return found - 1;
}

// Null both for an unknown name and for one that only an edge or the start mentions.
const Stage* StageGraph::find_stage(std::string_view id) const {
  const auto found = node(id);
  return found ? stage_of_[*found] : nullptr;
}

std::span<const std::uint32_t> StageGraph::outgoing(Node node) const {
  return std::span<const std::uint32_t>(out_edges_).subspan(out_begin_[node], out_begin_[node + 1] - out_begin_[node]);
}

// The first edge that holds wins, so edge order is priority. The target may name no stage; the
// walk finds that out on its next look-up.
std::optional<std::string> StageGraph::next_stage(std::string_view finished, const WorkflowState& state) const {
  const auto from = node(finished);
  if (!from) return std::nullopt;
  for (const std::uint32_t e : outgoing(*from)) {
    const Edge& edge = workflow_.edges[e];
    if (conditions_hold(edge.conditions, state)) return edge.to;
  }
  return std::nullopt;
}

}  // namespace kiv::workflow
