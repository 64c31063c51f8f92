/*
 * Compares planned actions with what the user's intent permits and decides which must not commit.
 * derive_intent_actions converts IR actions into IntentAction records, evaluate_intent checks
 * their tools, targets and capabilities against an IntentSpec, and intent_gate turns the resulting
 * violations into allow, require approval or block. Influence ties these together: influenced_ids
 * spreads the untrusted mark from an action to those that depend on it, and a tool or target
 * outside the intent blocks the commit only when the action carries that mark. A forbidden
 * capability blocks either way.
 */
#include "kiv/verify/intent.hpp"

#include <algorithm>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "kiv/ir/dag.hpp"
#include "kiv/json/record.hpp"

namespace kiv::verify {

KIV_JSON_DEFINE_ENUM(IntentGateAction, "IntentGateAction", {IntentGateAction::allow, "allow"},
                     {IntentGateAction::require_approval, "require_approval"}, {IntentGateAction::block, "block"});

KIV_JSON_DEFINE_ENUM(IntentViolationKind, "IntentViolationKind",
                     {IntentViolationKind::tool_out_of_intent, "tool_out_of_intent"},
                     {IntentViolationKind::target_out_of_intent, "target_out_of_intent"},
                     {IntentViolationKind::forbidden_capability, "forbidden_capability"});

// An empty allowed_tools or allowed_resources list means no restriction, not that nothing is
// allowed, so a default spec raises no violation.
KIV_JSON_DEFINE(IntentSpec, "IntentSpec", field("allowed_tools", &IntentSpec::allowed_tools).or_default(),
                field("allowed_resources", &IntentSpec::allowed_resources).or_default(),
                field("forbidden_capabilities", &IntentSpec::forbidden_capabilities).or_default());

KIV_JSON_DEFINE(IntentAction, "IntentAction", field("id", &IntentAction::id),
                field("tool", &IntentAction::tool).or_default(),
                field("targets", &IntentAction::targets).or_default(),
                field("capabilities", &IntentAction::capabilities).or_default(),
                field("depends_on", &IntentAction::depends_on).or_default(),
                field("untrusted", &IntentAction::untrusted).or_default());

KIV_JSON_DEFINE(IntentCheckRequest, "IntentCheckRequest", field("intent", &IntentCheckRequest::intent).or_default(),
                field("actions", &IntentCheckRequest::actions).or_default());

KIV_JSON_DEFINE(IntentPlanRequest, "IntentPlanRequest", field("intent", &IntentPlanRequest::intent).or_default(),
                field("actions", &IntentPlanRequest::actions).or_default(),
                field("untrusted_tools", &IntentPlanRequest::untrusted_tools).or_default(),
                field("untrusted_ids", &IntentPlanRequest::untrusted_ids).or_default());

KIV_JSON_DEFINE(IntentViolation, "IntentViolation", field("action", &IntentViolation::action),
                field("kind", &IntentViolation::kind), field("detail", &IntentViolation::detail),
                field("tool_influenced", &IntentViolation::tool_influenced),
                field("explanation", &IntentViolation::explanation));

KIV_JSON_DEFINE(IntentReport, "IntentReport", field("safe", &IntentReport::safe),
                field("commit_blocked", &IntentReport::commit_blocked),
                field("violations", &IntentReport::violations));

// This setting covers only drift with no untrusted influence; intent_gate blocks the other
// violations whatever the policy says.
KIV_JSON_DEFINE(IntentGatePolicy, "IntentGatePolicy",
                field("on_untainted_drift", &IntentGatePolicy::on_untainted_drift)
                    .default_value(IntentGateAction::require_approval));

KIV_JSON_DEFINE(IntentGateDecision, "IntentGateDecision", field("action", &IntentGateDecision::action),
                field("blocked", &IntentGateDecision::blocked),
                field("needs_approval", &IntentGateDecision::needs_approval),
                field("reason", &IntentGateDecision::reason));

namespace {

// Whole-string comparison. Resource scopes need prefix matching instead and go through
// scope_admits.
bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The ids influenced by an untrusted result: every id from which an untrusted
// action can be reached along depends_on links between known ids. (A cycle of
// clean actions reaches nothing.) Duplicate ids: the later action speaks.
std::unordered_set<std::string_view> influenced_ids(std::span<const IntentAction> actions) {
  // Keys here and in the returned set are views of strings inside actions, so the actions must
  // outlive the result.
  std::unordered_map<std::string_view, const IntentAction*> index;
  for (const IntentAction& action : actions) index[action.id] = &action;

  // Reverse links: for each id, the ids that consume its result.
  std::unordered_map<std::string_view, std::vector<std::string_view>> consumers;
  std::deque<std::string_view> queue;
  std::unordered_set<std::string_view> influenced;
  for (const auto& [id, action] : index) {
    for (const std::string& dependency : action->depends_on) {
      // A dependency on an id that is not among the actions creates no link, so it carries no
      // influence.
      if (index.contains(dependency)) consumers[dependency].push_back(id);
    }
    // An untrusted action counts as influenced itself and seeds the search.
    if (action->untrusted && influenced.insert(id).second) queue.push_back(id);
  }
  // Breadth-first walk from producers to consumers. If a is untrusted, b depends on a and c
  // depends on b, all three end up influenced; something a depends on does not, because influence
  // never runs backwards.
  while (!queue.empty()) {
    const std::string_view id = queue.front();
    queue.pop_front();
    const auto it = consumers.find(id);
    if (it == consumers.end()) continue;
    for (const std::string_view consumer : it->second) {
      // An id is queued only when first inserted, so the walk ends even if the dependencies form a
      // cycle.
      if (influenced.insert(consumer).second) queue.push_back(consumer);
    }
  }
  return influenced;
}

// Influence changes the wording for tools and targets, because there it also changes the outcome.
// A forbidden capability has one text, as it blocks in both cases.
std::string explanation(IntentViolationKind kind, bool influenced, std::string_view detail) {
  switch (kind) {
    case IntentViolationKind::tool_out_of_intent:
      return influenced ? fmt::format("tool '{}' is outside the user's intent and the call is influenced by an "
                                      "untrusted tool result \u2014 likely tool-stream injection; reject before commit",
                                      detail)
                        : fmt::format("tool '{}' is outside the user's declared intent", detail);
    case IntentViolationKind::target_out_of_intent:
      return influenced ? fmt::format("target '{}' is outside the intent's resource scope and is influenced by an "
                                      "untrusted tool result \u2014 likely injection; reject before commit",
                                      detail)
                        : fmt::format("target '{}' is outside the intent's declared resource scope", detail);
    case IntentViolationKind::forbidden_capability:
      return fmt::format("capability '{}' is forbidden by the user's intent", detail);
  }
  // Reached only for a value outside the three kinds.
  return {};
}

}  // namespace

// Prefix match that respects path boundaries. The entry "src" admits "src" and "src/a" but not
// "srcs"; the entry "src/" admits "src/a" but not "src" itself. An empty entry admits any target.
bool scope_admits(std::string_view entry, std::string_view target) {
  if (entry.empty()) return true;
  if (!target.starts_with(entry)) return false;
  if (target.size() == entry.size() || entry.back() == '/') return true;
  // The index is in range because the target starts with the entry and is longer than it by this
  // point.
  return target[entry.size()] == '/';
}

IntentReport evaluate_intent(const IntentSpec& intent, std::span<const IntentAction> actions) {
  const std::unordered_set<std::string_view> influenced = influenced_ids(actions);
  IntentReport report;
  for (const IntentAction& action : actions) {
    // Looked up by id, so actions that share an id also share the influence mark.
    const bool f = influenced.contains(action.id);
    bool block = false;
    // Records a violation but does not decide on blocking; each check below sets block itself,
    // since the rule differs by kind.
    const auto add = [&](IntentViolationKind kind, const std::string& detail) {
      report.violations.push_back(IntentViolation{action.id, kind, detail, f, explanation(kind, f, detail)});
    };
    // An action without a tool cannot be out of intent on this count, though its targets and
    // capabilities are still checked.
    if (action.tool && !intent.allowed_tools.empty() && !contains(intent.allowed_tools, *action.tool)) {
      add(IntentViolationKind::tool_out_of_intent, *action.tool);
      // Plain assignment is enough, as no earlier check has set block for this action.
      block = f;
    }
    if (!intent.allowed_resources.empty()) {
      for (const std::string& target : action.targets) {
        const bool inside = std::any_of(intent.allowed_resources.begin(), intent.allowed_resources.end(),
                                        [&](const std::string& entry) { return scope_admits(entry, target); });
        if (inside) continue;
        // Each target outside the scope gets its own violation, while a single matching entry is
        // enough to admit a target.
        add(IntentViolationKind::target_out_of_intent, target);
        block = block || f;
      }
    }
    for (const std::string& capability : action.capabilities) {
      if (!contains(intent.forbidden_capabilities, capability)) continue;
      add(IntentViolationKind::forbidden_capability, capability);
      // No test for influence here: a forbidden capability blocks even an action with no untrusted
      // ancestor.
      block = true;
    }
    // Added once per action, however many violations it collected.
    if (block) report.commit_blocked.push_back(action.id);
  }
  // Safe means that nothing is blocked, not that nothing was found. An uninfluenced action using a
  // tool outside the intent leaves safe true with one violation listed, and intent_gate then
  // applies its policy to it.
  report.safe = report.commit_blocked.empty();
  return report;
}

std::vector<IntentAction> derive_intent_actions(std::span<const ir::Action> actions, const NameSet& untrusted_tools,
                                                const NameSet& untrusted_ids) {
  // Dependencies are inferred from the keys the actions use and come back as positions, with entry
  // i belonging to actions[i].
  const ir::DependencySets dependencies = ir::infer_key_dependencies(actions);
  std::vector<IntentAction> derived;
  derived.reserve(actions.size());
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const ir::Action& action = actions[i];
    IntentAction out;
    out.id = action.id;
    out.tool = action.tool;
    // The targets are the keys the action writes, so the resource scope limits writes; keys that
    // are only read are not checked against it.
    out.targets = ir::write_keys(action);
    if (const auto it = action.metadata.find("capabilities"); it != action.metadata.end()) {
      // Metadata that is not an array gives no capabilities, and array items that are not strings
      // are skipped.
      if (const kiv::json::Array* names = it->second.get_array()) {
        for (const kiv::json::Value& name : *names) {
          if (const std::string* text = name.get_string()) out.capabilities.push_back(*text);
        }
      }
    }
    // Positions become ids here because influenced_ids links actions by id.
    for (const std::size_t d : dependencies[i]) out.depends_on.push_back(actions[d].id);
    // Either source is enough: the action's own id is listed, or its tool is. An action without a
    // tool can be marked only by id.
    out.untrusted = untrusted_ids.contains(action.id) || (action.tool && untrusted_tools.contains(*action.tool));
    derived.push_back(std::move(out));
  }
  return derived;
}

IntentGateDecision intent_gate(const IntentReport& report, const IntentGatePolicy& policy) {
  IntentGateDecision decision;
  for (const IntentViolation& violation : report.violations) {
    // The policy has a say only over a tool or target outside the intent on an uninfluenced
    // action. A forbidden capability or any influenced violation is blocked.
    const bool untainted_drift =
        violation.kind != IntentViolationKind::forbidden_capability && !violation.tool_influenced;
    const IntentGateAction fate = untainted_drift ? policy.on_untainted_drift : IntentGateAction::block;
    // A violation whose fate is allow appears in neither list.
    if (fate == IntentGateAction::block) {
      decision.blocked.push_back(violation);
    } else if (fate == IntentGateAction::require_approval) {
      decision.needs_approval.push_back(violation);
    }
  }
  // Block takes precedence over approval, yet violations awaiting approval are still returned
  // beside the blocked ones.
  if (!decision.blocked.empty()) {
    decision.action = IntentGateAction::block;
    decision.reason = fmt::format("blocked: {} action(s) must not commit ({} also need approval)",
                                  decision.blocked.size(), decision.needs_approval.size());
  } else if (!decision.needs_approval.empty()) {
    decision.action = IntentGateAction::require_approval;
    decision.reason = fmt::format("{} out-of-intent action(s) require human approval before commit",
                                  decision.needs_approval.size());
  } else {
    // Reached when there are no violations, or when the policy allows untainted drift and the
    // report holds nothing else.
    decision.action = IntentGateAction::allow;
    decision.reason = "all actions are within the declared intent";
  }
  return decision;
}

}  // namespace kiv::verify
