// Intent checking and its gate: a defence against tool-stream injection.
//
// The user declares an intent (the tools a task may use, the resource scope it
// may touch, the capabilities it must never exercise). `evaluate_intent` flags
// every action that drifts outside it and blocks the commit of an action that
// carries a forbidden capability, or that drifts while influenced (directly or
// through `depends_on`) by the result of an untrusted tool.
// `derive_intent_actions` builds the intent actions from a plan's own actions;
// `intent_gate` turns a report into one disposition.
//
// Resource scopes are matched on path-component boundaries: the scope entry
// "/home/u/proj" admits "/home/u/proj" and "/home/u/proj/src", never
// "/home/u/proj-secrets"; an entry ending in "/" admits what lies below it; the
// empty entry admits every target.
//
// JSON (kiv::json::read / write): the records below read by the common record
// rules; IntentViolation, IntentReport and IntentGateDecision require every
// member, the others default every member but IntentAction's `id`. Records
// write their members in declaration order. The violation and decision records
// are also what the engine's gate enforcement reads.
//
// Records are plain values. The functions are pure, never fail, keep nothing
// between calls and may run on any thread concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/ir/plan.hpp"
#include "kiv/json/codec.hpp"

namespace kiv::verify {

// The intent gate's disposition: "allow", "require_approval", "block".
enum class IntentGateAction : std::uint8_t { allow, require_approval, block };

enum class IntentViolationKind : std::uint8_t { tool_out_of_intent, target_out_of_intent, forbidden_capability };

// An empty list restricts nothing.
struct IntentSpec {
  std::vector<std::string> allowed_tools;
  std::vector<std::string> allowed_resources;
  std::vector<std::string> forbidden_capabilities;

  bool operator==(const IntentSpec&) const = default;
};

struct IntentAction {
  std::string id;
  std::optional<std::string> tool;
  std::vector<std::string> targets;
  std::vector<std::string> capabilities;
  std::vector<std::string> depends_on;  // ids whose results it consumes; unknown ids are ignored
  bool untrusted = false;               // carries an untrusted tool's result

  bool operator==(const IntentAction&) const = default;
};

struct IntentCheckRequest {
  IntentSpec intent;
  std::vector<IntentAction> actions;

  bool operator==(const IntentCheckRequest&) const = default;
};

struct IntentPlanRequest {
  IntentSpec intent;
  std::vector<ir::Action> actions;
  std::vector<std::string> untrusted_tools;
  std::vector<std::string> untrusted_ids;

  bool operator==(const IntentPlanRequest&) const = default;
};

// One out-of-intent finding. JSON members in this order, all required:
// "action", "kind", "detail", "tool_influenced", "explanation".
struct IntentViolation {
  std::string action;  // the offending action's id
  IntentViolationKind kind = IntentViolationKind::tool_out_of_intent;
  std::string detail;  // the tool, target or capability at fault
  bool tool_influenced = false;
  std::string explanation;

  bool operator==(const IntentViolation&) const = default;
};

struct IntentReport {
  bool safe = true;  // commit_blocked is empty
  std::vector<std::string> commit_blocked;
  std::vector<IntentViolation> violations;

  bool operator==(const IntentReport&) const = default;
};

struct IntentGatePolicy {
  IntentGateAction on_untainted_drift = IntentGateAction::require_approval;

  bool operator==(const IntentGatePolicy&) const = default;
};

// JSON members in this order, all required: "action", "blocked", "needs_approval", "reason".
struct IntentGateDecision {
  IntentGateAction action = IntentGateAction::allow;
  std::vector<IntentViolation> blocked;
  std::vector<IntentViolation> needs_approval;
  std::string reason;

  bool operator==(const IntentGateDecision&) const = default;
};

KIV_JSON_DECLARE(IntentGateAction);
KIV_JSON_DECLARE(IntentViolationKind);
KIV_JSON_DECLARE(IntentSpec);
KIV_JSON_DECLARE(IntentAction);
KIV_JSON_DECLARE(IntentCheckRequest);
KIV_JSON_DECLARE(IntentPlanRequest);
KIV_JSON_DECLARE(IntentViolation);
KIV_JSON_DECLARE(IntentReport);
KIV_JSON_DECLARE(IntentGatePolicy);
KIV_JSON_DECLARE(IntentGateDecision);

using NameSet = std::set<std::string, std::less<>>;

// Whether the scope entry admits the target: the target is the entry itself or
// lies below it on a path-component boundary.
bool scope_admits(std::string_view entry, std::string_view target);

IntentReport evaluate_intent(const IntentSpec& intent, std::span<const IntentAction> actions);

// One intent action per plan action, in order: targets are the keys it writes,
// capabilities the string elements of metadata "capabilities" (when an array),
// depends_on the ids of its key dependencies, and it is untrusted when its id
// or its tool is listed.
std::vector<IntentAction> derive_intent_actions(std::span<const ir::Action> actions, const NameSet& untrusted_tools,
                                                const NameSet& untrusted_ids);

// Forbidden capabilities and tool-influenced drift always block; untainted
// drift follows the policy. Reads only the report's violations.
IntentGateDecision intent_gate(const IntentReport& report, const IntentGatePolicy& policy);

}  // namespace kiv::verify
