// Static checks of workflow definitions.
#include "kiv/workflow/validate.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/utf8.hpp"
#include "kiv/json/value.hpp"
#include "kiv/verify/dag.hpp"
#include "kiv/verify/static_verify.hpp"

namespace kiv::workflow {

namespace {

// Views into the workflow's own strings, which outlive every check.
using IdSet = std::unordered_set<std::string_view>;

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
      if (loop->max_iterations == 0) error(fmt::format("loop_until stage '{}' requires max_iterations >= 1", stage_id), stage_id);
      check_loop_body(stage_id, "loop_until", *loop->body);
    } else if (const auto* each = std::get_if<ForEachStep>(&step.base())) {
      if (blank(each->items_from)) error(fmt::format("for_each stage '{}' requires a non-empty items_from", stage_id), stage_id);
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
      error(fmt::format("{} stage '{}' body cannot be an approval gate (no pause/resume inside a loop or fan-out)",
                        kind, stage_id),
            stage_id);
    } else if (const auto* deliver = std::get_if<DeliverStep>(&b)) {
      if (deliver->sinks.empty()) {
        error(fmt::format("{} stage '{}' has a deliver body with no sinks (requires at least one sink)", kind, stage_id),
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

using Successors = verify::Adjacency;

// Whether a cycle is reachable from `start`: a depth-first search with visited and on-path sets,
// kept on an explicit stack so that long chains of stages need no deep recursion.
bool has_cycle_from(const std::string& start, const Successors& successors) {
  static const std::vector<std::string> kNone;
  std::unordered_set<std::string_view> visited;
  std::unordered_set<std::string_view> on_path;
  struct Frame {
    const std::string* node;
    const std::vector<std::string>* next;
    std::size_t i;
  };
  auto enter = [&](const std::string& node) -> Frame {
    visited.insert(node);
    on_path.insert(node);
    const auto found = successors.find(node);
    return Frame{&node, found == successors.end() ? &kNone : &found->second, 0};
  };
  std::vector<Frame> stack;
  stack.push_back(enter(start));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.i == top.next->size()) {
      on_path.erase(*top.node);
      stack.pop_back();
      continue;
    }
    const std::string& successor = (*top.next)[top.i++];
    if (on_path.contains(successor)) return true;
    if (!visited.contains(successor)) stack.push_back(enter(successor));
  }
  return false;
}

}  // namespace

WorkflowValidationReport validate_workflow(const Workflow& workflow) {
  WorkflowValidationReport report;
  Checker check(report.issues);

  // 1. Duplicate ids.
  IdSet ids;
  for (const Stage& stage : workflow.stages)
    if (!ids.insert(stage.id).second) check.error(fmt::format("duplicate stage id '{}'", stage.id), stage.id);

  // 2. The start stage.
  const bool start_exists = ids.contains(workflow.start);
  if (!start_exists) check.error(fmt::format("start stage '{}' does not exist", workflow.start));

  // 3. Edge ends.
  for (const Edge& edge : workflow.edges) {
    if (!ids.contains(edge.from)) check.error(fmt::format("edge from '{}' references unknown stage", edge.from));
    if (!ids.contains(edge.to)) check.error(fmt::format("edge to '{}' references unknown stage", edge.to));
  }

  // 4. Compensations that name a stage.
  for (const Stage& stage : workflow.stages) {
    if (!stage.compensation) continue;
    const auto* ref = std::get_if<StageRefCompensation>(&*stage.compensation);
    if (!ref) continue;
    const Stage* target = find_stage(workflow, ref->stage_id);
    if (!target) {
      check.error(fmt::format("compensation for stage '{}' references unknown stage '{}'", stage.id, ref->stage_id),
                  stage.id);
    } else if (std::holds_alternative<ApprovalStep>(target->step.base())) {
      check.error(fmt::format("compensation for stage '{}' references approval gate '{}', which cannot be run as a "
                              "compensation",
                              stage.id, ref->stage_id),
                  stage.id);
    }
  }

  // 5. Approval gates.
  for (const Stage& stage : workflow.stages) {
    const auto* approval = std::get_if<ApprovalStep>(&stage.step.base());
    if (!approval) continue;
    if (blank(approval->output_key)) {
      check.error(fmt::format("approval stage '{}' has an empty output_key", stage.id), stage.id);
    } else if (approval->output_key == "goal") {
      check.error(fmt::format("approval stage '{}' uses reserved output_key 'goal' (the drift anchor)", stage.id),
                  stage.id);
    }
  }

  // 6. Dedup steps.
  for (const Stage& stage : workflow.stages) {
    const auto* dedup = std::get_if<DedupStep>(&stage.step.base());
    if (!dedup) continue;
    const std::pair<std::string_view, const std::string*> required[] = {
        {"items_from", &dedup->items_from}, {"into", &dedup->into}, {"store", &dedup->store}};
    for (const auto& [name, value] : required)
      if (blank(*value)) check.error(fmt::format("dedup stage '{}' requires a non-empty {}", stage.id, name), stage.id);
    if (dedup->ttl_secs && *dedup->ttl_secs == 0) {
      check.error(fmt::format("dedup stage '{}' has ttl_secs: 0, which evicts everything each run (no cross-run "
                              "dedup); omit ttl_secs to dedup forever, or use a positive window",
                              stage.id),
                  stage.id);
    }
  }

  // 7. Deliver steps.
  for (const Stage& stage : workflow.stages) {
    const auto* deliver = std::get_if<DeliverStep>(&stage.step.base());
    if (!deliver) continue;
    if (deliver->sinks.empty()) check.error(fmt::format("deliver stage '{}' requires at least one sink", stage.id), stage.id);
    const bool outgoing = std::any_of(workflow.edges.begin(), workflow.edges.end(),
                                      [&](const Edge& edge) { return edge.from == stage.id; });
    if (outgoing) {
      check.warning(fmt::format("deliver stage '{}' has outgoing edges; deliver is intended as a terminal fan-out",
                                stage.id),
                    stage.id);
    }
  }

  // 8. Reachability.
  Successors successors;
  for (const Edge& edge : workflow.edges) successors[edge.from].push_back(edge.to);
  std::unordered_set<std::string> reached;
  if (start_exists) reached = verify::search_from_entry(workflow.start, successors).reachable;
  report.reachable_stages.assign(reached.begin(), reached.end());
  std::sort(report.reachable_stages.begin(), report.reachable_stages.end());
  for (const std::string_view id : ids)
    if (!reached.contains(std::string(id))) report.unreachable_stages.emplace_back(id);
  std::sort(report.unreachable_stages.begin(), report.unreachable_stages.end());
  for (const std::string& id : report.unreachable_stages)
    check.warning(fmt::format("stage '{}' is unreachable from start", id), id);

  // 9. Cycles reachable from the start.
  if (has_cycle_from(workflow.start, successors)) {
    report.has_cycles = true;
    check.warning("workflow contains cycles (ensure max_iterations is set)");
  }

  // 10. Nested workflows.
  for (const Stage& stage : workflow.stages)
    if (const auto* sub = std::get_if<SubWorkflowStep>(&stage.step.base()))
      check.carry_nested(stage.id, fmt::format("sub-workflow {}", stage.id), *sub->workflow);

  // 11. Proposals.
  for (const Stage& stage : workflow.stages) {
    if (const auto* proposal = std::get_if<ProposalStep>(&stage.step.base())) {
      check.check_stage_proposal(stage.id, "proposal", proposal->proposal);
    } else if (const auto* deliver = std::get_if<DeliverStep>(&stage.step.base())) {
      for (std::size_t i = 0; i < deliver->sinks.size(); ++i) {
        check.check_stage_proposal(stage.id, fmt::format("deliver sink {} ({})", i, deliver->sinks[i].id),
                                   deliver->sinks[i]);
      }
    }
  }

  // 12. Loops and fan-outs.
  for (const Stage& stage : workflow.stages) check.check_loop_stage(stage.id, stage.step);

  // 13. The nesting limit.
  for (const Stage& stage : workflow.stages) {
    if (exceeds_nesting_limit(stage.step, kNestingLimit)) {
      check.error(fmt::format("stage '{}' nests loop/foreach/sub-workflow bodies deeper than the limit of {}",
                              stage.id, kNestingLimit),
                  stage.id);
    }
  }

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
            "edge {}->{} branches on state key '{}', which no stage produces (the branch may never be taken)",
            edge.from, edge.to, condition.key));
      }
    }
  }
  for (const Stage& stage : workflow.stages) {
    const auto* proposal = std::get_if<ProposalStep>(&stage.step.base());
    if (!proposal) continue;
    for (const ir::Action& action : proposal->proposal.actions)
      for (const std::string& key : action.state_dependencies)
        if (!produced.contains(key))
          warnings.push_back(fmt::format("stage '{}' depends on state key '{}', which no stage produces", stage.id, key));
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
