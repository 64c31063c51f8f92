// Enforcement of intent and information-flow gate decisions against the approval ledger.
//
// A gate decision sorts a verification report's violations into `blocked` (refused outright) and
// `needs_approval` (may go ahead once a human approves). Enforcement names each violation that
// needs approval by a fingerprint ("intent:{kind}:{action}:{detail}" or
// "flow:{kind}:{sorted actions}:{key}") and looks it up in the ledger: an approval clears it, a
// rejection adds it to the blocked list, and without a record it stays pending under that
// fingerprint, the key under which the human decision is to be recorded.
//
// The violation and decision records are the verification subsystem's (kiv/verify/intent.hpp and
// kiv/verify/infoflow.hpp), named here for enforcement's callers. Everything is a plain value;
// enforcement is a pure function of its read-only inputs and may run on many threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/engine/gates/ledger.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/verify/infoflow.hpp"
#include "kiv/verify/intent.hpp"

namespace kiv::engine {

// The violation and decision records of the intent and flow gates.
using verify::FlowGateAction;
using verify::FlowGateDecision;
using verify::FlowViolation;
using verify::FlowViolationKind;
using verify::IntentGateAction;
using verify::IntentGateDecision;
using verify::IntentViolation;
using verify::IntentViolationKind;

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
