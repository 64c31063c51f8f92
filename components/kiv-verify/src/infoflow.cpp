/*
 * Finds two kinds of data-flow hazard in a set of proposed actions and turns them into a gate
 * decision. check_information_flow first spreads confidentiality levels through state keys in
 * dependency order, then looks for forbidden capability pairs along ancestor paths; both phases
 * append to one violation list, and the report is safe when that list is empty. flow_gate maps
 * each violation to an action through its policy and lets the strictest outcome win. Labels are
 * found by tool name, so an action without a tool, or with an unlabelled one, is neither a sink
 * nor a source of sensitivity, but still passes on what it reads.
 */
#include "kiv/verify/infoflow.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "kiv/ir/dag.hpp"
#include "kiv/json/record.hpp"
#include "kiv/verify/transaction.hpp"

namespace kiv::verify {

// std::max and >= are applied to these levels below, so the enumerators must be declared in rising
// order of sensitivity: public, internal, secret.
KIV_JSON_DEFINE_ENUM(Confidentiality, "Confidentiality", {Confidentiality::public_level, "public"},
                     {Confidentiality::internal, "internal"}, {Confidentiality::secret, "secret"});

KIV_JSON_DEFINE_ENUM(Trust, "Trust", {Trust::trusted, "trusted"}, {Trust::untrusted, "untrusted"});

// A label that leaves out confidentiality and trust reads as public and trusted, so omitted fields
// neither raise the level of written data nor make the tool a sink.
KIV_JSON_DEFINE(ToolLabels, "ToolLabels", field("capability", &ToolLabels::capability).or_default(),
                field("confidentiality", &ToolLabels::confidentiality).default_value(Confidentiality::public_level),
                field("trust", &ToolLabels::trust).default_value(Trust::trusted),
                field("sink", &ToolLabels::sink).or_default(),
                field("declassifier", &ToolLabels::declassifier).or_default());

void kiv_json_read(kiv::json::Reader& reader, CapabilityPair& value) {
  constexpr std::string_view kExpected = "a tuple of size 2";
  reader.begin_array(kExpected);
  // Zero or one element is reported as a length error carrying the number of elements found.
  if (!reader.next_element()) reader.fail(kiv::json::invalid_length_error(0, kExpected));
  reader.read_string(value.first, "a string");
  if (!reader.next_element()) reader.fail(kiv::json::invalid_length_error(1, kExpected));
  reader.read_string(value.second, "a string");
  // The last call must find the end of the array; a third element is an error, not something to
  // ignore.
  if (reader.next_element()) reader.fail("trailing characters");
}

// Position carries the meaning: first is the capability that happens earlier and second the one
// that happens later, which is how forbidden_sequences matches them.
void kiv_json_write(kiv::json::Writer& writer, const CapabilityPair& value) {
  writer.begin_array();
  writer.string(value.first);
  writer.string(value.second);
  writer.end_array();
}

// Without an explicit threshold, internal and secret data both count as sensitive, while public
// data does not.
KIV_JSON_DEFINE(FlowPolicy, "FlowPolicy",
                field("min_confidential", &FlowPolicy::min_confidential).default_value(Confidentiality::internal),
                field("forbidden_sequences", &FlowPolicy::forbidden_sequences).or_default());

KIV_JSON_DEFINE_ENUM(FlowViolationKind, "FlowViolationKind",
                     {FlowViolationKind::sensitive_to_sink, "sensitive_to_sink"},
                     {FlowViolationKind::forbidden_sequence, "forbidden_sequence"});

KIV_JSON_DEFINE_ENUM(FlowGateAction, "FlowGateAction", {FlowGateAction::allow, "allow"},
                     {FlowGateAction::require_approval, "require_approval"}, {FlowGateAction::block, "block"});

// The key is written only when present. A forbidden_sequence violation has none, since it concerns
// two actions rather than one state key.
KIV_JSON_DEFINE(FlowViolation, "FlowViolation", field("kind", &FlowViolation::kind),
                field("actions", &FlowViolation::actions), field("key", &FlowViolation::key).skip_if_none(),
                field("explanation", &FlowViolation::explanation),
                field("mitigation", &FlowViolation::mitigation));

KIV_JSON_DEFINE(FlowReport, "FlowReport", field("safe", &FlowReport::safe),
                field("violations", &FlowReport::violations));

// By default sensitive data reaching a sink is blocked outright, while a forbidden ordering can
// still go ahead with approval.
KIV_JSON_DEFINE(FlowGatePolicy, "FlowGatePolicy",
                field("on_sensitive_to_sink", &FlowGatePolicy::on_sensitive_to_sink)
                    .default_value(FlowGateAction::block),
                field("on_forbidden_sequence", &FlowGatePolicy::on_forbidden_sequence)
                    .default_value(FlowGateAction::require_approval));

KIV_JSON_DEFINE(FlowGateDecision, "FlowGateDecision", field("action", &FlowGateDecision::action),
                field("blocked", &FlowGateDecision::blocked),
                field("needs_approval", &FlowGateDecision::needs_approval),
                field("reason", &FlowGateDecision::reason));

namespace {

std::string_view level_name(Confidentiality level) {
  switch (level) {
    case Confidentiality::public_level:
      return "Public";
    case Confidentiality::internal:
      return "Internal";
    case Confidentiality::secret:
      return "Secret";
  }
  // Reached only for a value outside the three enumerators, where running off the end of the
  // function would be undefined behaviour.
  return "Public";
}

// Returns null both for an action without a tool and for a tool with no entry. The pointer refers
// into the labels map, so it is valid only while that entry exists.
const ToolLabels* labels_of(const ir::Action& action, const ToolLabelsMap& labels) {
  if (!action.tool) return nullptr;
  const auto it = labels.find(*action.tool);
  return it == labels.end() ? nullptr : &it->second;
}

// The keys an action writes for taint: its expected effects, then a
// state_write's string "key".
std::vector<std::string_view> taint_written_keys(const ir::Action& action) {
  // The views point at strings owned by the action, so the action must outlive the returned list.
  std::vector<std::string_view> keys;
  keys.reserve(action.expected_effects.size() + 1);
  for (const auto& [key, value] : action.expected_effects) keys.push_back(key);
  if (action.type == ir::ActionType::state_write) {
    if (const auto it = action.parameters.find("key"); it != action.parameters.end()) {
      // A "key" parameter that is not a string is ignored.
      if (const std::string* key = it->second.get_string()) {
        // A key already listed as an expected effect is not added twice.
        if (std::find(keys.begin(), keys.end(), *key) == keys.end()) keys.push_back(*key);
      }
    }
  }
  return keys;
}

// Phase 1: levels flow through state keys, in dependency-level order.
void sensitive_to_sink(const ir::ActionProposal& proposal, const ToolLabelsMap& labels, const FlowPolicy& policy,
                       std::vector<FlowViolation>& out) {
  // The highest level known for each state key so far. A key with no entry counts as public, which
  // is why declassifying can simply erase it.
  std::unordered_map<std::string, Confidentiality> key_levels;
  const auto level_of = [&](const std::string& key) {
    const auto it = key_levels.find(key);
    return it == key_levels.end() ? Confidentiality::public_level : it->second;
  };
  // Actions are visited level by level so that the writers an action depends on have already
  // recorded their keys when its reads are looked up.
  for (const std::vector<std::size_t>& level : ir::build_action_dag(proposal.actions)) {
    for (const std::size_t index : level) {
      const ir::Action& action = proposal.actions[index];
      const ToolLabels* tool_labels = labels_of(action, labels);
      // Every key the action reads carries data into it.
      const std::vector<std::string> read = ir::read_keys(action);
      Confidentiality in = Confidentiality::public_level;
      // The most sensitive input decides: reading one internal key and one secret key gives
      // secret.
      for (const std::string& key : read) in = std::max(in, level_of(key));

      // Either mark is enough: an untrusted tool is treated as a sink even if its sink flag is
      // false.
      const bool sink = tool_labels != nullptr && (tool_labels->trust == Trust::untrusted || tool_labels->sink);
      // Only the data read is tested. The tool's own confidentiality label is applied later, to
      // what the action writes.
      if (sink && in >= policy.min_confidential) {
        // Names the first read key that reaches the threshold. It stays empty only when the
        // threshold is public and the action reads no keys.
        std::optional<std::string> via;
        for (const std::string& key : read) {
          if (level_of(key) >= policy.min_confidential) {
            via = key;
            break;
          }
        }
        // The tool can be dereferenced in this message because sink implies that labels were
        // found, and labels_of finds none for an action without a tool.
        out.push_back(FlowViolation{
            FlowViolationKind::sensitive_to_sink,
            {action.id},
            via,
            fmt::format("action '{}' (tool '{}') consumes {}-level data{} \u2014 sensitive data must not reach an "
                        "exfiltration/untrusted sink",
                        action.id, *action.tool, level_name(in), via ? fmt::format(" via key '{}'", *via) : ""),
            "route the data through a declassifier/sanitizer before this sink, or remove the dependency"});
      }

      const bool declassifier = tool_labels != nullptr && tool_labels->declassifier;
      // A tool's output is at least as sensitive as its input and its own label: internal input
      // through a secret tool gives secret. A declassifier gives public whatever it read.
      const Confidentiality out_level =
          declassifier ? Confidentiality::public_level
                       : std::max(in, tool_labels ? tool_labels->confidentiality : Confidentiality::public_level);
      for (const std::string_view key : taint_written_keys(action)) {
        if (declassifier) {
          // Erasing returns the key to public for the actions visited after this one, until
          // another write raises it again.
          key_levels.erase(std::string(key));
        } else {
          // Without a declassifier a key's level can only rise. A secret key that is written again
          // at public level stays secret, because the stored value is the maximum of both.
          Confidentiality& stored = key_levels.try_emplace(std::string(key), out_level).first->second;
          stored = std::max(stored, out_level);
        }
      }
    }
  }
}

// Phase 2: forbidden capability orderings along dependency paths.
void forbidden_sequences(const ir::ActionProposal& proposal, const ToolLabelsMap& labels, const FlowPolicy& policy,
                         std::vector<FlowViolation>& out) {
  const std::vector<ir::Action>& actions = proposal.actions;
  const std::size_t n = actions.size();
  // Null marks an action with no labelled capability. The other entries point into the labels map,
  // which must stay unchanged during this phase.
  std::vector<const std::string*> capability(n, nullptr);
  std::vector<bool> declassifier(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    if (const ToolLabels* tool_labels = labels_of(actions[i], labels)) {
      if (tool_labels->capability) capability[i] = &*tool_labels->capability;
      declassifier[i] = tool_labels->declassifier;
    }
  }
  // Positions in these sets are indexes into actions, the same numbering as capability and
  // declassifier.
  const AncestorSets ancestors = compute_ancestor_sets(actions);
  // For each action A, the declassifiers that descend from it: an ordering A
  // before B is cleared when one of them is also an ancestor of B.
  std::vector<PositionSet> declassifying_descendants(n, PositionSet(n));
  for (std::size_t c = 0; c < n; ++c) {
    if (!declassifier[c]) continue;
    // Turns the ancestor relation round for declassifiers: if action 2 is one and its ancestors
    // are 0 and 1, the sets of 0 and 1 each gain 2.
    for (const std::size_t a : ancestors[c].positions()) declassifying_descendants[a].insert(c);
  }
  for (std::size_t b = 0; b < n; ++b) {
    if (capability[b] == nullptr) continue;
    // Only ancestors of b are tried, so two actions with no dependency path between them are not
    // reported whatever their positions in the plan.
    for (const std::size_t a : ancestors[b].positions()) {
      if (capability[a] == nullptr) continue;
      // One match is enough, so a pair listed twice in the policy still gives one violation for
      // these two actions.
      const auto match = std::find_if(policy.forbidden_sequences.begin(), policy.forbidden_sequences.end(),
                                      [&](const CapabilityPair& pair) {
                                        return pair.first == *capability[a] && pair.second == *capability[b];
                                      });
      if (match == policy.forbidden_sequences.end()) continue;
      // With 0 before declassifier 1 before 2, the set of 0 holds 1 and so do the ancestors of 2,
      // so the pair (0, 2) is cleared. If 1 depended on 0 but 2 did not depend on 1, the sets
      // would not meet and the violation would stand.
      if (declassifying_descendants[a].intersects(ancestors[b])) continue;
      out.push_back(FlowViolation{
          FlowViolationKind::forbidden_sequence,
          {actions[a].id, actions[b].id},
          std::nullopt,
          fmt::format("forbidden ordering: '{}' ({}) happens-before '{}' ({})", actions[a].id, *capability[a],
                      actions[b].id, *capability[b]),
          "insert a declassifier/sanitizer between them, or break the dependency"});
    }
  }
}

}  // namespace

FlowReport check_information_flow(const ir::ActionProposal& proposal, const ToolLabelsMap& labels,
                                  const FlowPolicy& policy) {
  FlowReport report;
  sensitive_to_sink(proposal, labels, policy, report.violations);
  // Without pairs or labels nothing could match, so the ancestor sets are not built.
  if (!policy.forbidden_sequences.empty() && !labels.empty()) {
    forbidden_sequences(proposal, labels, policy, report.violations);
  }
  report.safe = report.violations.empty();
  return report;
}

FlowGateDecision flow_gate(const FlowReport& report, const FlowGatePolicy& policy) {
  FlowGateDecision decision;
  for (const FlowViolation& violation : report.violations) {
    // Any kind other than sensitive_to_sink falls under the forbidden-sequence setting, so a new
    // kind would need its own case here.
    const FlowGateAction fate = violation.kind == FlowViolationKind::sensitive_to_sink
                                    ? policy.on_sensitive_to_sink
                                    : policy.on_forbidden_sequence;
    // A violation whose fate is allow goes into neither list.
    if (fate == FlowGateAction::block) {
      decision.blocked.push_back(violation);
    } else if (fate == FlowGateAction::require_approval) {
      decision.needs_approval.push_back(violation);
    }
  }
  // One blocked violation outweighs any number awaiting approval, but both lists are kept. Two
  // blocked and one pending give block, with both counts in the reason.
  if (!decision.blocked.empty()) {
    decision.action = FlowGateAction::block;
    decision.reason = fmt::format("blocked: {} flow hazard(s) must not run ({} also need approval)",
                                  decision.blocked.size(), decision.needs_approval.size());
  } else if (!decision.needs_approval.empty()) {
    decision.action = FlowGateAction::require_approval;
    decision.reason =
        fmt::format("{} flow hazard(s) require human approval before running", decision.needs_approval.size());
  } else {
    // Reached for an empty report, and also when the policy allows each violation in it.
    decision.action = FlowGateAction::allow;
    decision.reason = "no flow hazards \u2014 may proceed";
  }
  return decision;
}

}  // namespace kiv::verify
