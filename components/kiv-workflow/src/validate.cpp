// Static checks of workflow definitions.
#include "kiv/workflow/validate.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <set>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/utf8.hpp"
#include "kiv/json/value.hpp"
#include "kiv/verify/static_verify.hpp"
#include "stage_graph.hpp"

namespace kiv::workflow {

namespace {

bool blank(std::string_view text) { return base::utf8::trim_white_space(text).empty(); }

class Checker {
 public:
  explicit Checker(std::vector<WorkflowIssue>& issues) : issues_(issues) {}

  void error(std::string message, std::optional<std::string> stage = std::nullopt) {
    issues_.push_back({"error", std::move(message), std::move(stage)});
  }
  void warning(std::string message, std::optional<std::string> stage = std::nullopt) {
    issues_.push_back({"warning", std::move(message), std::move(stage)});
  }

  // The plan verification's errors of one proposal, as "[label] message".
  void check_stage_proposal(const std::string& stage_id, std::string_view label, const ir::ActionProposal& proposal) {
    verify::VerifyOptions options;
    options.max_actions = kProposalActionLimit;
    const verify::VerificationResult result = verify::verify_plan(proposal, options);
    for (const verify::VerificationIssue& issue : result.issues)
      if (issue.severity == "error") error(fmt::format("[{}] {}", label, issue.message), stage_id);
  }

  // The issues of a nested workflow, carried over under this stage.
  void carry_nested(const std::string& stage_id, std::string_view prefix, const Workflow& nested) {
    const WorkflowValidationReport report = validate_workflow(nested);
    for (const WorkflowIssue& issue : report.issues) {
      issues_.push_back({issue.severity, fmt::format("[{}] {}", prefix, issue.message),
                         fmt::format("{}.{}", stage_id, issue.stage_id.value_or(""))});
    }
  }

  void check_loop_stage(const std::string& stage_id, const StageStep& step) {
    if (const auto* loop = std::get_if<LoopUntilStep>(&step.base())) {
      if (loop->max_iterations == 0) error(fmt::format("loop_until stage {} requires max_iterations >= 1",
                                                       base::utf8::quoted_excerpt(stage_id)), stage_id);
      check_loop_body(stage_id, "loop_until", *loop->body);
    } else if (const auto* each = std::get_if<ForEachStep>(&step.base())) {
      if (blank(each->items_from)) error(fmt::format("for_each stage {} requires a non-empty items_from",
                                                     base::utf8::quoted_excerpt(stage_id)), stage_id);
      check_loop_body(stage_id, "for_each", *each->body);
    }
  }

  void check_loop_body(const std::string& stage_id, std::string_view kind, const StageStep& body) {
    const auto& b = body.base();
    if (const auto* proposal = std::get_if<ProposalStep>(&b)) {
      check_stage_proposal(stage_id, fmt::format("{} body proposal", kind), proposal->proposal);
    } else if (const auto* sub = std::get_if<SubWorkflowStep>(&b)) {
      carry_nested(stage_id, fmt::format("{} body sub-workflow", kind), *sub->workflow);
    } else if (std::holds_alternative<ApprovalStep>(b)) {
      error(fmt::format("{} stage {} body cannot be an approval gate (no pause/resume inside a loop or fan-out)",
                        kind, base::utf8::quoted_excerpt(stage_id)),
            stage_id);
    } else if (const auto* deliver = std::get_if<DeliverStep>(&b)) {
      if (deliver->sinks.empty()) {
        error(fmt::format("{} stage {} has a deliver body with no sinks (requires at least one sink)",
                          kind, base::utf8::quoted_excerpt(stage_id)),
              stage_id);
      }
      for (std::size_t i = 0; i < deliver->sinks.size(); ++i)
        check_stage_proposal(stage_id, fmt::format("{} body deliver sink {}", kind, i), deliver->sinks[i]);
    } else if (std::holds_alternative<LoopUntilStep>(b) || std::holds_alternative<ForEachStep>(b)) {
      check_loop_stage(stage_id, body);
    }
  }

 private:
  std::vector<WorkflowIssue>& issues_;
};

// What a depth-first search from the start finds: every node it reaches, and whether it met a
// node still on its path (a cycle). Kept on an explicit stack so that long chains of stages
// need no deep recursion; it runs to the end after a cycle so the reached set is complete.
struct StartSearch {
  std::vector<StageGraph::Node> reached;
  bool has_cycle = false;
};

StartSearch search_from_start(const StageGraph& graph, StageGraph::Node start) {
  enum : std::uint8_t { unseen, on_path, done };
  std::vector<std::uint8_t> mark(graph.node_count(), unseen);
  StartSearch found;
  struct Frame {
    StageGraph::Node node;
    std::span<const std::uint32_t> next;
    std::size_t i;
  };
  std::vector<Frame> stack;
  auto enter = [&](StageGraph::Node node) {
    mark[node] = on_path;
    found.reached.push_back(node);
    stack.push_back(Frame{node, graph.outgoing(node), 0});
  };
  enter(start);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.i == top.next.size()) {
      mark[top.node] = done;
      stack.pop_back();
      continue;
    }
    const StageGraph::Node successor = graph.edge_to(top.next[top.i++]);
    if (mark[successor] == on_path) {
      found.has_cycle = true;
    } else if (mark[successor] == unseen) {
      enter(successor);
    }
  }
  return found;
}

// The nodes' names sorted byte for byte, as owned strings, in time linear in their number.
// All the names share their first `common` bytes; each is keyed by the next eight (zero-padded,
// read big-endian), whose order agrees with the byte order of the names. The keys are put in
// order a byte at a time from the last (a stable counting sort per byte, skipping bytes that
// every key shares), and names with equal keys are then ordered by their whole text.
std::vector<std::string> sorted_names(const StageGraph& graph, std::span<const StageGraph::Node> nodes) {
  struct Keyed {
    std::uint64_t key;
    StageGraph::Node node;
  };
  std::size_t common = 0;
  if (!nodes.empty()) {
    const std::string_view first = graph.name(nodes.front());
    common = first.size();
    for (const StageGraph::Node node : nodes.subspan(1)) {
      const std::string_view name = graph.name(node);
      const std::size_t limit = std::min(common, name.size());
      std::size_t same = 0;
      while (same < limit && name[same] == first[same]) ++same;
      common = same;
    }
  }
  std::vector<Keyed> keyed;
  keyed.reserve(nodes.size());
  for (const StageGraph::Node node : nodes) {
    const std::string_view rest = graph.name(node).substr(common);
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < 8; ++i)
      key = (key << 8) | (i < rest.size() ? static_cast<unsigned char>(rest[i]) : 0U);
    keyed.push_back(Keyed{key, node});
  }

  // Counts of every byte value at every key byte, in one pass.
  std::vector<std::array<std::uint32_t, 256>> counts(8);
  for (auto& count : counts) count.fill(0);
  for (const Keyed& entry : keyed)
    for (std::size_t b = 0; b < 8; ++b) ++counts[b][(entry.key >> (8 * b)) & 0xFF];
  std::vector<Keyed> other(keyed.size());
  for (std::size_t b = 0; b < 8; ++b) {
    auto& count = counts[b];
    if (keyed.empty() || count[(keyed.front().key >> (8 * b)) & 0xFF] == keyed.size()) continue;
    std::uint32_t at = 0;
    for (std::uint32_t& c : count) {
      const std::uint32_t n = c;
      c = at;
      at += n;
    }
    for (const Keyed& entry : keyed) other[count[(entry.key >> (8 * b)) & 0xFF]++] = entry;
    keyed.swap(other);
  }
  for (std::size_t i = 0; i < keyed.size();) {
    std::size_t j = i + 1;
    while (j < keyed.size() && keyed[j].key == keyed[i].key) ++j;
    if (j - i > 1) {
      std::sort(keyed.begin() + static_cast<std::ptrdiff_t>(i), keyed.begin() + static_cast<std::ptrdiff_t>(j),
                [&graph](const Keyed& a, const Keyed& b) { return graph.name(a.node) < graph.name(b.node); });
    }
    i = j;
  }

  std::vector<std::string> sorted;
  sorted.reserve(keyed.size());
  for (const Keyed& entry : keyed) sorted.emplace_back(graph.name(entry.node));
  return sorted;
}

// The stage-by-stage checks, made in one pass over the stages; each check keeps its issues apart
// so that the report still lists them check by check.
struct StageChecks {
  std::vector<WorkflowIssue> compensation, approval, dedup, deliver, nested, proposals, loops, nesting;

  void run(const Stage& stage, const StageGraph& graph) {
    const auto& step = stage.step.base();

    if (stage.compensation) {
      if (const auto* ref = std::get_if<StageRefCompensation>(&*stage.compensation)) {
        Checker check(compensation);
        const Stage* target = graph.find_stage(ref->stage_id);
        if (!target) {
          check.error(
              fmt::format("compensation for stage {} references unknown stage {}",
                          base::utf8::quoted_excerpt(stage.id), base::utf8::quoted_excerpt(ref->stage_id)),
              stage.id);
        } else if (std::holds_alternative<ApprovalStep>(target->step.base())) {
          check.error(fmt::format("compensation for stage {} references approval gate {}, which cannot be run "
                                  "as a compensation",
                                  base::utf8::quoted_excerpt(stage.id), base::utf8::quoted_excerpt(ref->stage_id)),
                      stage.id);
        }
      }
    }

    if (const auto* approval = std::get_if<ApprovalStep>(&step)) {
      Checker check(this->approval);
      if (blank(approval->output_key)) {
        check.error(fmt::format("approval stage {} has an empty output_key",
                                base::utf8::quoted_excerpt(stage.id)), stage.id);
      } else if (approval->output_key == kGoalKey) {
        check.error(fmt::format("approval stage {} uses reserved output_key 'goal' (the drift anchor)",
                                base::utf8::quoted_excerpt(stage.id)),
                    stage.id);
      }
    } else if (const auto* step_dedup = std::get_if<DedupStep>(&step)) {
      Checker check(dedup);
      const std::pair<std::string_view, const std::string*> required[] = {
          {"items_from", &step_dedup->items_from}, {"into", &step_dedup->into}, {"store", &step_dedup->store}};
      for (const auto& [name, value] : required)
        if (blank(*value)) check.error(fmt::format("dedup stage {} requires a non-empty {}",
                                                   base::utf8::quoted_excerpt(stage.id), name), stage.id);
      if (step_dedup->ttl_secs && *step_dedup->ttl_secs == 0) {
        check.error(fmt::format("dedup stage {} has ttl_secs: 0, which evicts everything each run (no cross-run "
                                "dedup); omit ttl_secs to dedup forever, or use a positive window",
                                base::utf8::quoted_excerpt(stage.id)),
                    stage.id);
      }
    } else if (const auto* step_deliver = std::get_if<DeliverStep>(&step)) {
      Checker check(deliver);
      if (step_deliver->sinks.empty())
        check.error(fmt::format("deliver stage {} requires at least one sink",
                                base::utf8::quoted_excerpt(stage.id)), stage.id);
      const auto self = graph.node(stage.id);
      if (self && !graph.outgoing(*self).empty()) {
        check.warning(fmt::format("deliver stage {} has outgoing edges; deliver is intended as a terminal fan-out",
                                  base::utf8::quoted_excerpt(stage.id)),
                      stage.id);
      }
      Checker sinks(proposals);
      for (std::size_t i = 0; i < step_deliver->sinks.size(); ++i) {
        sinks.check_stage_proposal(stage.id, fmt::format("deliver sink {} ({})",
                                                         i, base::utf8::excerpt(step_deliver->sinks[i].id)),
                                   step_deliver->sinks[i]);
      }
    } else if (const auto* sub = std::get_if<SubWorkflowStep>(&step)) {
      Checker(nested).carry_nested(stage.id, fmt::format("sub-workflow {}",
                                                         base::utf8::excerpt(stage.id)), *sub->workflow);
    } else if (const auto* proposal = std::get_if<ProposalStep>(&step)) {
      Checker(proposals).check_stage_proposal(stage.id, "proposal", proposal->proposal);
    } else if (std::holds_alternative<LoopUntilStep>(step) || std::holds_alternative<ForEachStep>(step)) {
      Checker(loops).check_loop_stage(stage.id, stage.step);
    }

    if (exceeds_nesting_limit(stage.step, kNestingLimit)) {
      Checker(nesting).error(fmt::format("stage {} nests loop/foreach/sub-workflow bodies deeper than the limit of {}",
                                         base::utf8::quoted_excerpt(stage.id), kNestingLimit),
                             stage.id);
    }
  }
};

void append(std::vector<WorkflowIssue>& to, std::vector<WorkflowIssue>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

WorkflowValidationReport validate_workflow(const Workflow& workflow) {
  WorkflowValidationReport report;
  Checker check(report.issues);
  const StageGraph graph(workflow);

  // 1. Duplicate ids.
  for (const std::size_t i : graph.duplicate_stages()) {
    const std::string& id = workflow.stages[i].id;
    check.error(fmt::format("duplicate stage id {}", base::utf8::quoted_excerpt(id)), id);
  }

  // 2. The start stage.
  const StageGraph::Node start = *graph.node(workflow.start);
  const bool start_exists = graph.stage(start) != nullptr;
  if (!start_exists) check.error(fmt::format("start stage {} does not exist",
                                             base::utf8::quoted_excerpt(workflow.start)));

  // 3. Edge ends.
  for (std::size_t e = 0; e < workflow.edges.size(); ++e) {
    const Edge& edge = workflow.edges[e];
    if (!graph.stage(graph.edge_from(e))) check.error(fmt::format("edge from {} references unknown stage",
                                                                  base::utf8::quoted_excerpt(edge.from)));
    if (!graph.stage(graph.edge_to(e))) check.error(fmt::format("edge to {} references unknown stage",
                                                                base::utf8::quoted_excerpt(edge.to)));
  }

  // 4.-7. and 10.-13.: compensations that name a stage, approval gates, dedup steps, deliver
  // steps; nested workflows, proposals, loops and fan-outs, the nesting limit.
  StageChecks stages;
  for (const Stage& stage : workflow.stages) stages.run(stage, graph);
  append(report.issues, stages.compensation);
  append(report.issues, stages.approval);
  append(report.issues, stages.dedup);
  append(report.issues, stages.deliver);

  // 8. Reachability and 9. cycles reachable from the start, in one search.
  const StartSearch search = search_from_start(graph, start);
  std::vector<bool> is_reached(graph.node_count(), false);
  std::vector<StageGraph::Node> unreached;
  if (start_exists) {
    for (const StageGraph::Node node : search.reached) is_reached[node] = true;
    report.reachable_stages = sorted_names(graph, search.reached);
  }
  for (StageGraph::Node node = 0; node < graph.node_count(); ++node)
    if (graph.stage(node) && !is_reached[node]) unreached.push_back(node);
  report.unreachable_stages = sorted_names(graph, unreached);
  for (const std::string& id : report.unreachable_stages)
    check.warning(fmt::format("stage {} is unreachable from start", base::utf8::quoted_excerpt(id)), id);
  if (search.has_cycle) {
    report.has_cycles = true;
    check.warning("workflow contains cycles (ensure max_iterations is set)");
  }

  append(report.issues, stages.nested);
  append(report.issues, stages.proposals);
  append(report.issues, stages.loops);
  append(report.issues, stages.nesting);

  report.valid = std::none_of(report.issues.begin(), report.issues.end(),
                              [](const WorkflowIssue& issue) { return issue.severity == "error"; });
  return report;
}

bool exceeds_nesting_limit(const StageStep& step, std::uint32_t limit) {
  if (limit == 0) return true;
  const auto& s = step.base();
  if (const auto* loop = std::get_if<LoopUntilStep>(&s)) return exceeds_nesting_limit(*loop->body, limit - 1);
  if (const auto* each = std::get_if<ForEachStep>(&s)) return exceeds_nesting_limit(*each->body, limit - 1);
  if (const auto* sub = std::get_if<SubWorkflowStep>(&s)) {
    for (const Stage& stage : sub->workflow->stages)
      if (exceeds_nesting_limit(stage.step, limit - 1)) return true;
  }
  return false;
}

std::vector<std::string> check_edge_branch_keys(const Workflow& workflow) {
  std::set<std::string, std::less<>> produced = {"user_input", "user_query"};
  auto add_effects = [&produced](const ir::ActionProposal& proposal) {
    for (const ir::Action& action : proposal.actions)
      for (const auto& effect : action.expected_effects) produced.insert(effect.first);
  };
  for (const Stage& stage : workflow.stages) {
    const std::string& id = stage.id;
    produced.insert(fmt::format("stage.{}.succeeded", id));
    produced.insert(fmt::format("stage.{}.answer", id));
    produced.insert(fmt::format("stage.{}.error", id));
    const auto& s = stage.step.base();
    if (const auto* proposal = std::get_if<ProposalStep>(&s)) {
      add_effects(proposal->proposal);
    } else if (const auto* loop = std::get_if<LoopUntilStep>(&s)) {
      produced.insert(fmt::format("stage.{}.iteration", id));
      if (const auto* body = std::get_if<ProposalStep>(&loop->body->base())) add_effects(body->proposal);
    } else if (const auto* approval = std::get_if<ApprovalStep>(&s)) {
      produced.insert(approval->output_key);
      for (const ApprovalField& field : approval->fields)
        produced.insert(fmt::format("{}.{}", approval->output_key, field.name));
    } else if (const auto* dedup = std::get_if<DedupStep>(&s)) {
      produced.insert(dedup->into);
      produced.insert(fmt::format("stage.{}.unseen_count", id));
      produced.insert(fmt::format("stage.{}.total_count", id));
    } else if (std::holds_alternative<ForEachStep>(s)) {
      produced.insert(fmt::format("foreach.{}.count", id));
    } else if (std::holds_alternative<DeliverStep>(s)) {
      produced.insert(fmt::format("stage.{}.delivered_count", id));
      produced.insert(fmt::format("stage.{}.failed_count", id));
    }
  }

  std::vector<std::string> warnings;
  for (const Edge& edge : workflow.edges) {
    for (const ir::Precondition& condition : edge.conditions) {
      if (!produced.contains(condition.key)) {
        warnings.push_back(fmt::format(
            "edge {}->{} branches on state key {}, which no stage produces (the branch may never be taken)",
            base::utf8::excerpt(edge.from), base::utf8::excerpt(edge.to), base::utf8::quoted_excerpt(condition.key)));
      }
    }
  }
  for (const Stage& stage : workflow.stages) {
    const auto* proposal = std::get_if<ProposalStep>(&stage.step.base());
    if (!proposal) continue;
    for (const ir::Action& action : proposal->proposal.actions)
      for (const std::string& key : action.state_dependencies)
        if (!produced.contains(key))
          warnings.push_back(fmt::format("stage {} depends on state key {}, which no stage produces",
                                         base::utf8::quoted_excerpt(stage.id), base::utf8::quoted_excerpt(key)));
  }
  return warnings;
}

std::string issue_debug_text(const WorkflowIssue& issue) {
  std::string out = "WorkflowIssue { severity: ";
  kiv::json::append_debug_quoted(out, issue.severity);
  out += ", stage_id: ";
  if (issue.stage_id) {
    out += "Some(";
    kiv::json::append_debug_quoted(out, *issue.stage_id);
    out += ')';
  } else {
    out += "None";
  }
  out += ", message: ";
  kiv::json::append_debug_quoted(out, issue.message);
  out += " }";
  return out;
}

}  // namespace kiv::workflow
