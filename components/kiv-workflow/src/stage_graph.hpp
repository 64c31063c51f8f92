// A workflow's stage graph with its names numbered once, for the checks and the walk.
//
// Every name the workflow mentions (stage ids in stage order, then edge ends in edge order, then
// the start) gets a dense node number, so the graph is walked over numbers instead of strings
// and a look-up is one hash probe, whatever the workflow's size. A node may name no stage (an
// edge to or from an unknown id, an unknown start); a node named by several stages stands for
// the first of them, as `find_stage` does. The names are copied once into one buffer, so the
// look-ups, the walk and the sorted lists read a few kilobytes of text instead of the stage
// records spread over the heap. Keeps pointers into the workflow: it must outlive the graph and
// stay unchanged. Not thread-safe to build; safe to read from any thread once built.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <string_view>
#include <vector>

#include "kiv/workflow/records.hpp"

namespace kiv::workflow {

class StageGraph {
 public:
  using Node = std::uint32_t;

  explicit StageGraph(const Workflow& workflow);

  std::size_t node_count() const { return name_end_.size() - 1; }
  // A view into the graph's own buffer, valid as long as the graph.
  std::string_view name(Node node) const {
    return std::string_view(text_).substr(name_end_[node], name_end_[node + 1] - name_end_[node]);
  }
  std::optional<Node> node(std::string_view name) const;

  // The first stage with this node's name, or null.
  const Stage* stage(Node node) const { return stage_of_[node]; }
  const Stage* find_stage(std::string_view id) const;

  // Positions in `workflow.stages` of stages whose id an earlier stage already has, in order.
  const std::vector<std::size_t>& duplicate_stages() const { return duplicates_; }

  // Edge numbers leaving the node, in edge order; an edge's ends as nodes.
  std::span<const std::uint32_t> outgoing(Node node) const;
  Node edge_from(std::size_t edge) const { return edge_ends_[2 * edge]; }
  Node edge_to(std::size_t edge) const { return edge_ends_[2 * edge + 1]; }

  // The target of the first edge leaving `finished` whose conditions hold, as `next_stage`.
  std::optional<std::string> next_stage(std::string_view finished, const WorkflowState& state) const;

 private:
  Node intern(std::string_view name, bool& added);
  struct Slot {
    std::uint32_t node = 0;  // 0 when empty, else node + 1
    std::uint32_t hash = 0;  // low bits of the name's hash, compared before the name
  };
  std::pair<std::size_t, std::uint32_t> slot_of(std::string_view name) const;

  const Workflow& workflow_;
  std::string text_;                      // every node's name, back to back
  std::vector<std::uint32_t> name_end_;   // node n's name is text_[name_end_[n], name_end_[n + 1])
  std::vector<const Stage*> stage_of_;
  std::vector<Slot> slots_;  // open addressing, at most half full
  std::vector<std::size_t> duplicates_;
  std::vector<Node> edge_ends_;             // from, to per edge
  std::vector<std::uint32_t> out_begin_;    // per node, into out_edges_; one extra at the end
  std::vector<std::uint32_t> out_edges_;    // edge numbers grouped by source node
};

}  // namespace kiv::workflow
