// Enforcement of intent and information-flow gate decisions against the approval ledger.
//
// A gate decision sorts a verification report's violations into `blocked` (refused outright) and
// `needs_approval` (may go ahead once a human approves). Enforcement names each violation that
// needs approval by a fingerprint ("intent:{kind}:{action}:{detail}" or
// "flow:{kind}:{sorted actions}:{key}") and looks it up in the ledger: an approval clears it, a
// rejection adds it to the blocked list, and without a record it stays pending under that
// fingerprint, the key under which the human decision is to be recorded.
//
// The violation and decision records are the verification subsystem's; they are declared here
// with the fields and JSON forms that enforcement reads and writes. Everything is a plain value;
// enforcement is a pure function of its read-only inputs and may run on many threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/engine/gates/ledger.hpp"
#include "kiv/json/codec.hpp"

namespace kiv::engine {

// What the intent gate decided about a whole plan: "allow", "require_approval" or "block".
enum class IntentGateAction : std::uint8_t { allow, require_approval, block };

enum class IntentViolationKind : std::uint8_t { tool_out_of_intent, target_out_of_intent, forbidden_capability };

// One out-of-intent finding. JSON members in this order, all required: "action", "kind",
// "detail", "tool_influenced", "explanation".
struct IntentViolation {
  std::string action;  // the offending action's id
  IntentViolationKind kind = IntentViolationKind::tool_out_of_intent;
  std::string detail;  // the tool, target or capability at fault
  bool tool_influenced = false;
  std::string explanation;

  bool operator==(const IntentViolation&) const = default;
};

// JSON members in this order, all required: "action", "blocked", "needs_approval", "reason".
struct IntentGateDecision {
  IntentGateAction action = IntentGateAction::allow;
  std::vector<IntentViolation> blocked;
  std::vector<IntentViolation> needs_approval;
  std::string reason;

  bool operator==(const IntentGateDecision&) const = default;
};

enum class FlowViolationKind : std::uint8_t { sensitive_to_sink, forbidden_sequence };

// What the information-flow gate decided about a whole plan: "allow", "require_approval" or
// "block". A type of its own, never converted to or from IntentGateAction.
enum class FlowGateAction : std::uint8_t { allow, require_approval, block };

// One information-flow hazard. JSON members in this order: "kind", "actions", "key" (absent or
// null: none; left out on writing when none), "explanation", "mitigation"; the others required.
struct FlowViolation {
  FlowViolationKind kind = FlowViolationKind::sensitive_to_sink;
  std::vector<std::string> actions;  // action ids
  std::optional<std::string> key;
  std::string explanation;
  std::string mitigation;

  bool operator==(const FlowViolation&) const = default;
};

// JSON members in this order, all required: "action", "blocked", "needs_approval", "reason".
struct FlowGateDecision {
  FlowGateAction action = FlowGateAction::allow;
  std::vector<FlowViolation> blocked;
  std::vector<FlowViolation> needs_approval;
  std::string reason;

  bool operator==(const FlowGateDecision&) const = default;
};

KIV_JSON_DECLARE(IntentGateAction);
KIV_JSON_DECLARE(IntentViolationKind);
KIV_JSON_DECLARE(IntentViolation);
KIV_JSON_DECLARE(IntentGateDecision);
KIV_JSON_DECLARE(FlowGateAction);
KIV_JSON_DECLARE(FlowViolationKind);
KIV_JSON_DECLARE(FlowViolation);
KIV_JSON_DECLARE(FlowGateDecision);

// A violation awaiting a human decision, to be recorded under `fingerprint`.
// JSON: {"fingerprint", "violation"}, the violation in its own JSON form.
struct PendingApproval {
  std::string fingerprint;
  std::variant<IntentViolation, FlowViolation> violation;

  bool operator==(const PendingApproval&) const = default;
};

// JSON members in this order: "commit", "blocked", "pending", "reason".
struct IntentEnforcement {
  bool commit = false;  // the plan may commit
  std::vector<IntentViolation> blocked;
  std::vector<PendingApproval> pending;
  std::string reason;

  bool operator==(const IntentEnforcement&) const = default;
};

// JSON members in this order: "allow", "blocked", "pending", "reason".
struct FlowEnforcement {
  bool allow = false;  // the plan may proceed
  std::vector<FlowViolation> blocked;
  std::vector<PendingApproval> pending;
  std::string reason;

  bool operator==(const FlowEnforcement&) const = default;
};

void kiv_json_write(kiv::json::Writer& writer, const PendingApproval& pending);
void kiv_json_write(kiv::json::Writer& writer, const IntentEnforcement& enforcement);
void kiv_json_write(kiv::json::Writer& writer, const FlowEnforcement& enforcement);

// "intent:{tool|target|capability}:{action}:{detail}", texts inserted as they are.
std::string intent_approval_fingerprint(const IntentViolation& violation);
// "flow:{kind}:{actions sorted byte-wise, joined with ','}:{key or nothing}".
std::string flow_approval_fingerprint(const FlowViolation& violation);

// Enforce a decision against `ledger`; only the decision's `blocked` and `needs_approval` are read.
IntentEnforcement enforce_intent_gate(const IntentGateDecision& decision, const ApprovalLedger& ledger);
FlowEnforcement enforce_flow_gate(const FlowGateDecision& decision, const ApprovalLedger& ledger);

}  // namespace kiv::engine
