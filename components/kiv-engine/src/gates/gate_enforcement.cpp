/*
 * Applies the human answers in the approval ledger to a gate's decision and reports whether the
 * work may go ahead. The intent and flow gates share one template for the sorting and one for the
 * JSON, and differ in their fingerprint function, message texts and the name of the go-ahead key.
 * A fingerprint is the sole link between a violation and its recorded answer, so the same
 * violation must yield the same text on each run.
 */
#include "kiv/engine/gates/gate_enforcement.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kiv/json/record.hpp"

namespace kiv::engine {

void kiv_json_write(kiv::json::Writer& writer, const PendingApproval& pending) {
  writer.begin_object();
  writer.key("fingerprint");
  writer.string(pending.fingerprint);
  writer.key("violation");
  // Writes whichever alternative is held straight under the key; nothing is added here to say
  // which gate it belongs to.
  std::visit([&writer](const auto& violation) { kiv::json::write_to(writer, violation); }, pending.violation);
  writer.end_object();
}

namespace {

// The go-ahead key, its flag and the blocked list are passed in because their names or types
// differ between the gates, while `pending` and `reason` are read from the enforcement under the
// same names.
template <class Enforcement, class Violation>
void write_enforcement(kiv::json::Writer& writer, std::string_view go_ahead_key, bool go_ahead,
                       const Enforcement& enforcement, const std::vector<Violation>& blocked) {
  writer.begin_object();
  writer.key(go_ahead_key);
  writer.boolean(go_ahead);
  writer.key("blocked");
  kiv::json::write_to(writer, blocked);
  writer.key("pending");
  kiv::json::write_to(writer, enforcement.pending);
  writer.key("reason");
  writer.string(enforcement.reason);
  writer.end_object();
}

// The texts that differ between the two gates.
struct ReasonTexts {
  std::string_view blocked;   // with the blocked count, then the pending count
  std::string_view awaiting;  // with the pending count
  std::string_view clear;
};

constexpr ReasonTexts intent_texts{
    "blocked: {} out-of-intent action(s) refused ({} pending approval)",
    "{} out-of-intent action(s) await human approval",
    "no out-of-intent actions require action \u2014 may commit",
};

constexpr ReasonTexts flow_texts{
    "blocked: {} flow hazard(s) refused ({} pending approval)",
    "{} flow hazard(s) await human approval",
    "no flow hazards require action \u2014 may proceed",
};

struct EnforcementOutcome {
  bool go_ahead = false;
  std::string reason;
};

// Sorts the decision's `needs_approval` violations into `blocked` (rejected in the ledger) and
// `pending` (no record); approved ones are cleared. `blocked` starts with the decision's own.
template <class Violation, class Fingerprint>
EnforcementOutcome enforce(const std::vector<Violation>& decision_blocked, const std::vector<Violation>& needs_approval,
                const ApprovalLedger& ledger, Fingerprint fingerprint_of, const ReasonTexts& texts,
                std::vector<Violation>& blocked, std::vector<PendingApproval>& pending) {
  // `blocked` is overwritten but `pending` is only appended to, so callers must pass an empty
  // `pending`.
  blocked = decision_blocked;
  for (const Violation& violation : needs_approval) {
    std::string fingerprint = fingerprint_of(violation);
    const ApprovalRecord* record = lookup_approval(ledger, fingerprint);
    if (record == nullptr) {
      pending.push_back(PendingApproval{std::move(fingerprint), violation});
    } else if (record->decision == ApprovalDecision::rejected) {
      blocked.push_back(violation);
    }
  }
  EnforcementOutcome outcome;
  // Approved violations are in neither list. With two violations, one approved and one without a
  // record, `pending` holds one entry and the go-ahead stays false.
  outcome.go_ahead = blocked.empty() && pending.empty();
  if (!blocked.empty()) {
    // The text is picked at run time, so fmt cannot check it while compiling, and a placeholder
    // without an argument would throw. With 2 blocked and 1 pending, the intent text becomes
    // "blocked: 2 out-of-intent action(s) refused (1 pending approval)".
    outcome.reason = fmt::format(fmt::runtime(texts.blocked), blocked.size(), pending.size());
  } else if (!pending.empty()) {
    outcome.reason = fmt::format(fmt::runtime(texts.awaiting), pending.size());
  } else {
    outcome.reason = std::string(texts.clear);
  }
  return outcome;
}

// These words go into the approval fingerprint. Changing one would leave the answers already
// stored in a ledger unmatched, and their violations would turn pending again.
std::string_view intent_kind_word(IntentViolationKind kind) {
  switch (kind) {
    case IntentViolationKind::tool_out_of_intent:
      return "tool";
    case IntentViolationKind::target_out_of_intent:
      return "target";
    case IntentViolationKind::forbidden_capability:
      return "capability";
  }
  return "tool";
}

std::string_view flow_kind_name(FlowViolationKind kind) {
  switch (kind) {
    case FlowViolationKind::sensitive_to_sink:
      return "sensitive_to_sink";
    case FlowViolationKind::forbidden_sequence:
      return "forbidden_sequence";
  }
  return "sensitive_to_sink";
}

}  // namespace

void kiv_json_write(kiv::json::Writer& writer, const IntentEnforcement& enforcement) {
  write_enforcement(writer, "commit", enforcement.commit, enforcement, enforcement.blocked);
}

void kiv_json_write(kiv::json::Writer& writer, const FlowEnforcement& enforcement) {
  write_enforcement(writer, "allow", enforcement.allow, enforcement, enforcement.blocked);
}

// An action `a1` with the detail `x` and a target violation gives `intent:target:a1:x`.
std::string intent_approval_fingerprint(const IntentViolation& violation) {
  return fmt::format("intent:{}:{}:{}", intent_kind_word(violation.kind), violation.action, violation.detail);
}

// Sorts a copy of the actions so that the order in which they were reported does not matter: `b,
// a` and `a, b` both give `flow:forbidden_sequence:a,b:` when there is no key.
std::string flow_approval_fingerprint(const FlowViolation& violation) {
  std::vector<std::string> actions = violation.actions;
  std::sort(actions.begin(), actions.end());  // byte-wise: a prefix sorts first
  return fmt::format("flow:{}:{}:{}", flow_kind_name(violation.kind), fmt::join(actions, ","),
                     violation.key ? *violation.key : std::string());
}

IntentEnforcement enforce_intent_gate(const IntentGateDecision& decision, const ApprovalLedger& ledger) {
  IntentEnforcement result;
  // The two lists are filled in place through references; only the flag and the reason come back
  // in the outcome.
  EnforcementOutcome outcome = enforce(decision.blocked, decision.needs_approval, ledger, &intent_approval_fingerprint,
                            intent_texts, result.blocked, result.pending);
  result.commit = outcome.go_ahead;
  result.reason = std::move(outcome.reason);
  return result;
}

FlowEnforcement enforce_flow_gate(const FlowGateDecision& decision, const ApprovalLedger& ledger) {
  FlowEnforcement result;
  EnforcementOutcome outcome = enforce(decision.blocked, decision.needs_approval, ledger, &flow_approval_fingerprint,
                            flow_texts, result.blocked, result.pending);
  result.allow = outcome.go_ahead;
  result.reason = std::move(outcome.reason);
  return result;
}

}  // namespace kiv::engine
