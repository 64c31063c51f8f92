/*
 * Gathers the verdicts of admission gates into one outcome and turns that outcome into a refusal
 * text, or none when the run may go on. Each decision is folded in turn, so the order of the fold
 * settles which gate is named as blocking and which annotation wins on a shared key. The ledger
 * plays no part in the fold: it is consulted only when the refusal is asked for, so approvals
 * recorded in between count.
 */
#include "kiv/engine/gates/admission.hpp"

#include <fmt/format.h>

#include "kiv/base/utf8.hpp"

namespace kiv::engine {

namespace {

// Later values win on shared keys.
void merge_annotations(ir::ValueMap& into, const ir::ValueMap& from) {
  for (const auto& [key, value] : from) into.insert_or_assign(key, value);
}

void note_first_objection(AdmissionOutcome& outcome, const std::string& gate,
                          const std::string& reason) {
  // The first objection clears `admitted`, so later ones return here and cannot replace its gate
  // and reason.
  if (!outcome.admitted) return;
  outcome.admitted = false;
  outcome.blocking_gate = gate;
  outcome.reason = reason;
}

}  // namespace

// An absent scope, id or set of claims leaves its key out of the context instead of storing a
// null.
AdmissionContext admission_context(const std::optional<RuntimeScope>& scope) {
  AdmissionContext context;
  if (!scope) return context;
  if (scope->caller_id) context.emplace("caller_id", *scope->caller_id);
  if (scope->tenant_id) context.emplace("tenant_id", *scope->tenant_id);
  if (!scope->claims.empty()) {
    json::Object claims(scope->claims.begin(), scope->claims.end());
    context.emplace("claims", json::Value(std::move(claims)));
  }
  return context;
}

AdmissionDecision AdmissionDecision::deny(std::string reason, ir::ValueMap annotations) {
  return {Deny{std::move(reason), std::move(annotations)}};
}

AdmissionDecision AdmissionDecision::require_approval(std::string fingerprint, std::string reason,
                                                      ir::ValueMap annotations) {
  return {RequireApproval{std::move(fingerprint), std::move(reason), std::move(annotations)}};
}

AdmissionOutcome new_admission_outcome() { return AdmissionOutcome{}; }

void fold_admission_decision(AdmissionOutcome& outcome, const std::string& gate,
                             AdmissionDecision decision) {
  if (auto* deny = std::get_if<AdmissionDecision::Deny>(&decision.decision)) {
    merge_annotations(outcome.annotations, deny->annotations);
    outcome.denied = true;
    note_first_objection(outcome, gate, deny->reason);
  } else if (auto* approval = std::get_if<AdmissionDecision::RequireApproval>(&decision.decision)) {
    merge_annotations(outcome.annotations, approval->annotations);
    // Must run before the `push_back` below, which moves the reason and annotations out of the
    // decision.
    note_first_objection(outcome, gate, approval->reason);
    outcome.pending.push_back(PendingGateApproval{gate, std::move(approval->fingerprint),
                                                  std::move(approval->reason),
                                                  std::move(approval->annotations)});
  }
}

std::optional<std::string> admission_refusal(const AdmissionOutcome& outcome,
                                             const ApprovalLedger* ledger) {
  if (outcome.admitted) return std::nullopt;
  // A denial is final, so it is reported before the ledger is looked at; no recorded approval can
  // lift it.
  if (outcome.denied) {
    return fmt::format("{} (gate: {})", outcome.reason.value_or("blocked by admission gate"),
                       outcome.blocking_gate.value_or("admission"));
  }
  // Stops at the first request that is unanswered or rejected. When every one has an approval, the
  // loop falls through and the run is no longer refused, although `admitted` is still false.
  for (const PendingGateApproval& pending : outcome.pending) {
    const ApprovalRecord* record =
        ledger == nullptr ? nullptr : lookup_approval(*ledger, pending.fingerprint);
    if (record == nullptr) {
      return fmt::format(
          "requires human approval (gate: {}; {}); approve fingerprint {} then re-run",
          pending.gate, pending.reason, base::utf8::quoted_excerpt(pending.fingerprint));
    }
    if (record->decision == ApprovalDecision::rejected) {
      return fmt::format("rejected by operator (gate: {}; fingerprint: {})", pending.gate,
                         base::utf8::excerpt(pending.fingerprint));
    }
  }
  return std::nullopt;
}

}  // namespace kiv::engine
