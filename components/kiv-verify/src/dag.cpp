/*
 * Checks a workflow graph for structural defects and for stages that can be reached without first
 * passing a required one. Both checks rest on search_from_entry, a breadth-first search whose
 * parent links witness_path turns into an example path. verify_workflow_graph adds a backward
 * search from the terminals, which separates stages that can still finish from those that cannot.
 * check_workflow_policies removes the required stage and searches again; it does not run the
 * structural check, so it filters out undeclared stages itself.
 */
#include "kiv/verify/dag.hpp"

#include <algorithm>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "kiv/json/record.hpp"

namespace kiv::verify {

KIV_JSON_DEFINE(WorkflowEdge, "WorkflowEdge", field("from", &WorkflowEdge::from), field("to", &WorkflowEdge::to),
                field("condition", &WorkflowEdge::condition).or_default().skip_if_none());

KIV_JSON_DEFINE(WorkflowGraph, "WorkflowGraph", field("entry", &WorkflowGraph::entry),
                field("terminals", &WorkflowGraph::terminals).or_default(),
                field("stages", &WorkflowGraph::stages).or_default(),
                field("edges", &WorkflowGraph::edges).or_default());

namespace temporal {
KIV_JSON_DEFINE(Precedes, "Precedes", field("earlier", &Precedes::earlier), field("later", &Precedes::later),
                field("name", &Precedes::name).or_default().skip_if_none());

KIV_JSON_DEFINE_TAGGED(TemporalPolicy, "TemporalPolicy", "kind", variant<Precedes>("precedes", "Precedes"));
}  // namespace temporal

KIV_JSON_DEFINE_ENUM(WorkflowDefectKind, "WorkflowDefectKind", {WorkflowDefectKind::missing_entry, "missing_entry"},
                     {WorkflowDefectKind::dangling_edge, "dangling_edge"},
                     {WorkflowDefectKind::unreachable_stage, "unreachable_stage"},
                     {WorkflowDefectKind::dead_end, "dead_end"},
                     {WorkflowDefectKind::no_exit_reachable, "no_exit_reachable"},
                     {WorkflowDefectKind::unreachable_terminal, "unreachable_terminal"});

KIV_JSON_DEFINE(WorkflowDefect, "WorkflowDefect", field("kind", &WorkflowDefect::kind),
                field("subject", &WorkflowDefect::subject), field("witness", &WorkflowDefect::witness),
                field("explanation", &WorkflowDefect::explanation));

KIV_JSON_DEFINE(WorkflowVerifyReport, "WorkflowVerifyReport", field("sound", &WorkflowVerifyReport::sound),
                field("defects", &WorkflowVerifyReport::defects));

KIV_JSON_DEFINE(PolicyViolation, "PolicyViolation", field("policy", &PolicyViolation::policy),
                field("stage", &PolicyViolation::stage), field("witness", &PolicyViolation::witness),
                field("explanation", &PolicyViolation::explanation));

KIV_JSON_DEFINE(PolicyReport, "PolicyReport", field("compliant", &PolicyReport::compliant),
                field("violations", &PolicyReport::violations));

// Breadth-first order means that each stage is first found over the fewest possible edges, so the
// parent links describe shortest paths.
SearchResult search_from_entry(const std::string& entry, const Adjacency& adjacency) {
  SearchResult result;
  // The queue points at `entry` and at strings inside `adjacency`, neither of which changes during
  // the search, so no names are copied for it.
  std::deque<const std::string*> queue;
  result.reachable.insert(entry);
  queue.push_back(&entry);
  while (!queue.empty()) {
    const std::string& stage = *queue.front();
    queue.pop_front();
    const auto it = adjacency.find(stage);
    if (it == adjacency.end()) continue;
    for (const std::string& next : it->second) {
      // A stage gets its parent on first discovery only, so cycles end here. The entry is inserted
      // before the loop and therefore never has a parent, which gives the walk in witness_path its
      // end.
      if (!result.reachable.insert(next).second) continue;
      result.parent.emplace(next, stage);
      queue.push_back(&next);
    }
  }
  return result;
}

// Follows the parent links back from `target`, then reverses them. For edges a->b and b->c with
// entry a, the links are b:a and c:b; the walk collects c, b, a and returns a, b, c. `parent` must
// come from a search that began at the same entry. A target equal to the entry gives a path of one
// stage.
std::vector<std::string> witness_path(const std::string& entry, const std::string& target,
                                      const std::unordered_map<std::string, std::string>& parent) {
  std::vector<std::string> path{target};
  const std::string* current = &target;
  while (*current != entry && !parent.empty()) {
    const auto it = parent.find(*current);
    // A stage the search never reached has no link, so the path stops at it instead of leading
    // back to the entry.
    if (it == parent.end()) break;
    path.push_back(it->second);
    current = &it->second;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

namespace {

using StageSet = std::unordered_set<std::string>;

WorkflowDefect defect(WorkflowDefectKind kind, std::string subject, std::vector<std::string> witness,
                      std::string explanation) {
  return WorkflowDefect{kind, std::move(subject), std::move(witness), std::move(explanation)};
}

}  // namespace

WorkflowVerifyReport verify_workflow_graph(const WorkflowGraph& graph) {
  WorkflowVerifyReport report;
  auto& defects = report.defects;
  const StageSet declared(graph.stages.begin(), graph.stages.end());
  // Each later check is relative to the entry, so without a declared one this is the only defect
  // reported.
  if (graph.entry.empty() || !declared.contains(graph.entry)) {
    defects.push_back(defect(WorkflowDefectKind::missing_entry, graph.entry, {},
                             graph.entry.empty()
                                 ? std::string("workflow has no entry stage")
                                 : fmt::format("entry stage '{}' is not a declared stage", graph.entry)));
    report.sound = false;
    return report;
  }

  Adjacency adjacency;
  Adjacency reverse;
  for (const WorkflowEdge& edge : graph.edges) {
    // Counts the undeclared ends, 0 to 2. An edge with any is left out of both maps, so it cannot
    // make a stage reachable or count as a way out: a reachable non-terminal stage whose only
    // outgoing edge dangles is also reported as a dead end.
    const int undeclared = int(!declared.contains(edge.from)) + int(!declared.contains(edge.to));
    if (undeclared == 0) {
      adjacency[edge.from].push_back(edge.to);
      reverse[edge.to].push_back(edge.from);
      continue;
    }
    defects.push_back(defect(WorkflowDefectKind::dangling_edge, fmt::format("{}->{}", edge.from, edge.to), {},
                             fmt::format("edge '{}'->'{}' references {} stage", edge.from, edge.to,
                                         undeclared == 1 ? "an undeclared" : "two undeclared")));
  }

  const SearchResult search = search_from_entry(graph.entry, adjacency);
  for (const std::string& stage : graph.stages) {
    if (search.reachable.contains(stage)) continue;
    defects.push_back(defect(WorkflowDefectKind::unreachable_stage, stage, {},
                             fmt::format("stage '{}' is not reachable from entry '{}'", stage, graph.entry)));
  }
  for (const std::string& terminal : graph.terminals) {
    // A declared terminal that cannot be reached appears twice, here and as an unreachable_stage
    // above, when it is also in `stages` as declared ones are.
    if (!declared.contains(terminal) || search.reachable.contains(terminal)) continue;
    defects.push_back(defect(WorkflowDefectKind::unreachable_terminal, terminal, {},
                             fmt::format("terminal '{}' is not reachable from entry '{}'", terminal, graph.entry)));
  }

  // The stages from which some declared terminal can be reached.
  StageSet exits;
  std::deque<const std::string*> queue;
  for (const std::string& terminal : graph.terminals) {
    // All declared terminals are seeded together, so one pass over the reversed edges finds each
    // stage that leads to at least one of them. The set test keeps a repeated terminal from being
    // queued twice.
    if (declared.contains(terminal) && exits.insert(terminal).second) queue.push_back(&terminal);
  }
  while (!queue.empty()) {
    const std::string& stage = *queue.front();
    queue.pop_front();
    const auto it = reverse.find(stage);
    if (it == reverse.end()) continue;
    for (const std::string& previous : it->second) {
      if (exits.insert(previous).second) queue.push_back(&previous);
    }
  }

  const StageSet terminals(graph.terminals.begin(), graph.terminals.end());
  for (const std::string& stage : graph.stages) {
    // Unreachable stages are already reported and have no path to show as a witness; terminals are
    // allowed to stop.
    if (!search.reachable.contains(stage) || terminals.contains(stage)) continue;
    // `adjacency` has an entry only for stages with at least one kept outgoing edge, so a missing
    // key means there is no way out. Looking a stage up with operator[] before this point would
    // insert an empty list and hide the dead end. This test comes first because a dead end is also
    // absent from `exits`.
    if (!adjacency.contains(stage)) {
      defects.push_back(
          defect(WorkflowDefectKind::dead_end, stage, witness_path(graph.entry, stage, search.parent),
                 fmt::format("stage '{}' is non-terminal but has no outgoing edge \u2014 execution stalls", stage)));
    } else if (!exits.contains(stage)) {
      // With entry a, terminal t and edges a->t, a->b, b->c and c->b, `exits` is {t, a}. Both b
      // and c are reported, with the witnesses a, b and a, b, c.
      defects.push_back(
          defect(WorkflowDefectKind::no_exit_reachable, stage, witness_path(graph.entry, stage, search.parent),
                 fmt::format("no terminal is reachable from stage '{}' \u2014 it is a trap or an exitless loop",
                             stage)));
    }
  }
  // Comes on top of the findings for single stages, since with no terminals `exits` is empty and
  // the loop above has already flagged each reachable stage.
  if (graph.terminals.empty()) {
    defects.push_back(defect(WorkflowDefectKind::no_exit_reachable, graph.entry, {graph.entry},
                             "workflow declares no terminal stages \u2014 it can never exit"));
  }
  report.sound = defects.empty();
  return report;
}

// A precedence holds when taking `earlier` out of the graph cuts `later` off from the entry. Given
// edges s->a, a->b and s->b with entry s, the policy "a precedes b" fails: without a, b is still
// reached by s->b and the witness is s, b. Without the edge s->b it holds.
PolicyReport check_workflow_policies(const WorkflowGraph& graph, const std::vector<TemporalPolicy>& policies) {
  PolicyReport report;
  const StageSet declared(graph.stages.begin(), graph.stages.end());
  for (const TemporalPolicy& policy : policies) {
    // Precedes is the only alternative registered for TemporalPolicy; std::get throws on any
    // other, so a new kind needs its own branch here.
    const temporal::Precedes& precedes = std::get<temporal::Precedes>(policy);
    // Each path starts at the entry, so a policy that requires the entry first cannot be broken.
    if (precedes.earlier == graph.entry) continue;
    Adjacency pruned;
    for (const WorkflowEdge& edge : graph.edges) {
      // Dropping the edges on both sides of `earlier` removes it from the search without copying
      // the stage list.
      if (edge.from == precedes.earlier || edge.to == precedes.earlier) continue;
      if (!declared.contains(edge.from) || !declared.contains(edge.to)) continue;
      pruned[edge.from].push_back(edge.to);
    }
    const SearchResult search = search_from_entry(graph.entry, pruned);
    // A `later` that cannot be reached at all satisfies the policy. If `later` is the entry
    // itself, it is reached at once and the policy is violated, with the entry alone as witness.
    if (!search.reachable.contains(precedes.later)) continue;
    report.violations.push_back(PolicyViolation{
        precedes.name ? *precedes.name : fmt::format("{} precedes {}", precedes.earlier, precedes.later),
        precedes.later, witness_path(graph.entry, precedes.later, search.parent),
        fmt::format("stage '{}' is reachable without first visiting required stage '{}' \u2014 the precedence "
                    "policy can be violated",
                    precedes.later, precedes.earlier)});
  }
  report.compliant = report.violations.empty();
  return report;
}

}  // namespace kiv::verify
