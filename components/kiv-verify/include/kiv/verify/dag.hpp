// Workflow graph verification and temporal precedence policies.
//
// A workflow graph is a list of declared stages with an entry, terminals and
// edges (every edge counts as traversable; its condition is not read).
// `verify_workflow_graph` reports structural defects: a missing entry, edges
// to undeclared stages, unreachable stages and terminals, reachable
// non-terminal stages without an outgoing edge (dead ends) and reachable
// stages from which no terminal can be reached (traps). Dead ends and traps
// carry a witness: the breadth-first (shortest, earliest-edge) path from the
// entry. `check_workflow_policies` checks "precedes" policies: every path from
// the entry to `later` must pass `earlier`; a violation carries a path that
// reaches `later` in the graph with `earlier` removed.
//
// JSON (kiv::json::read / write): WorkflowGraph {entry, terminals, stages,
// edges}, WorkflowEdge {from, to, condition}, TemporalPolicy tagged by "kind"
// ("precedes" {earlier, later, name}); the reports write their members in
// declaration order.
//
// The functions are pure, never fail, keep nothing between calls and may run
// on any thread concurrently. Each search is linear in stages plus edges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "kiv/json/codec.hpp"

namespace kiv::verify {

struct WorkflowEdge {
  std::string from;
  std::string to;
  std::optional<std::string> condition;

  bool operator==(const WorkflowEdge&) const = default;
};

struct WorkflowGraph {
  std::string entry;  // "" is no entry
  std::vector<std::string> terminals;
  std::vector<std::string> stages;
  std::vector<WorkflowEdge> edges;

  bool operator==(const WorkflowGraph&) const = default;
};

namespace temporal {
struct Precedes {
  std::string earlier;
  std::string later;
  std::optional<std::string> name;

  bool operator==(const Precedes&) const = default;
};
}  // namespace temporal

using TemporalPolicy = std::variant<temporal::Precedes>;

enum class WorkflowDefectKind : std::uint8_t {
  missing_entry,
  dangling_edge,
  unreachable_stage,
  dead_end,
  no_exit_reachable,
  unreachable_terminal,
};

struct WorkflowDefect {
  WorkflowDefectKind kind = WorkflowDefectKind::missing_entry;
  std::string subject;
  std::vector<std::string> witness;
  std::string explanation;

  bool operator==(const WorkflowDefect&) const = default;
};

struct WorkflowVerifyReport {
  bool sound = true;
  std::vector<WorkflowDefect> defects;

  bool operator==(const WorkflowVerifyReport&) const = default;
};

struct PolicyViolation {
  std::string policy;
  std::string stage;
  std::vector<std::string> witness;
  std::string explanation;

  bool operator==(const PolicyViolation&) const = default;
};

struct PolicyReport {
  bool compliant = true;
  std::vector<PolicyViolation> violations;

  bool operator==(const PolicyReport&) const = default;
};

KIV_JSON_DECLARE(WorkflowEdge);
KIV_JSON_DECLARE(WorkflowGraph);
namespace temporal {
KIV_JSON_DECLARE(Precedes);
// Declared beside the alternative, where lookup finds it.
KIV_JSON_DECLARE(TemporalPolicy);
}  // namespace temporal
KIV_JSON_DECLARE(WorkflowDefectKind);
KIV_JSON_DECLARE(WorkflowDefect);
KIV_JSON_DECLARE(WorkflowVerifyReport);
KIV_JSON_DECLARE(PolicyViolation);
KIV_JSON_DECLARE(PolicyReport);

// Successor lists by stage name, in edge order.
using Adjacency = std::unordered_map<std::string, std::vector<std::string>>;

struct SearchResult {
  std::unordered_set<std::string> reachable;
  std::unordered_map<std::string, std::string> parent;  // the stage that discovered each one first
};

// Breadth-first search from the entry (visited even when undeclared).
SearchResult search_from_entry(const std::string& entry, const Adjacency& adjacency);

// The path from the entry to `target` along the parent map; [target] alone
// when the target was not discovered.
std::vector<std::string> witness_path(const std::string& entry, const std::string& target,
                                      const std::unordered_map<std::string, std::string>& parent);

WorkflowVerifyReport verify_workflow_graph(const WorkflowGraph& graph);

PolicyReport check_workflow_policies(const WorkflowGraph& graph, const std::vector<TemporalPolicy>& policies);

}  // namespace kiv::verify
