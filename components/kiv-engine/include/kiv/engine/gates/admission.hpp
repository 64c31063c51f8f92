// Admission: the gates asked before a proposal runs, their answers, and the outcome those
// answers fold into.
//
// Before a proposal runs, every `AdmissionGate` of the runtime is asked in list order for an
// `AdmissionDecision`, and each answer is folded into one `AdmissionOutcome`. The outcome names
// the first gate that objected (whether it denied or asked for approval), records whether any
// gate denied, lists every approval asked for in gate order, and unites the annotations of all
// objections (a later answer wins on a shared key). `admission_refusal` then reads a complete
// outcome against the approval ledger.
//
// Gates are shared objects held by the runtime; they are called one after another, never at
// once, and must turn whatever goes wrong inside them into a decision. The records and
// functions here are plain values and pure functions (thread-safe).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/engine/gates/ledger.hpp"
#include "kiv/engine/scope.hpp"
#include "kiv/ir/plan.hpp"

namespace kiv::engine {

// What a gate is told about the caller: "caller_id" and "tenant_id" when the scope carries them,
// "claims" when it carries a non-empty claims object.
using AdmissionContext = ir::ValueMap;

AdmissionContext admission_context(const std::optional<RuntimeScope>& scope);

// The answer of one gate.
struct AdmissionDecision {
  struct Admit {
    bool operator==(const Admit&) const = default;
  };
  struct Deny {
    std::string reason;
    ir::ValueMap annotations;
    bool operator==(const Deny&) const = default;
  };
  struct RequireApproval {
    // The gate's own text; the key under which a human approval is looked up.
    std::string fingerprint;
    std::string reason;
    ir::ValueMap annotations;
    bool operator==(const RequireApproval&) const = default;
  };

  std::variant<Admit, Deny, RequireApproval> decision;

  static AdmissionDecision admit() { return {Admit{}}; }
  static AdmissionDecision deny(std::string reason, ir::ValueMap annotations = {});
  static AdmissionDecision require_approval(std::string fingerprint, std::string reason,
                                            ir::ValueMap annotations = {});

  bool operator==(const AdmissionDecision&) const = default;
};

class AdmissionGate {
 public:
  virtual ~AdmissionGate() = default;
  virtual std::string name() const = 0;
  virtual boost::asio::awaitable<AdmissionDecision> evaluate(const ir::ActionProposal& proposal,
                                                             const AdmissionContext& context) = 0;
};

// One approval asked for.
struct PendingGateApproval {
  std::string gate;
  std::string fingerprint;
  std::string reason;
  ir::ValueMap annotations;

  bool operator==(const PendingGateApproval&) const = default;
};

struct AdmissionOutcome {
  // One entry per require_approval answer, in gate order.
  std::vector<PendingGateApproval> pending;
  // The first gate whose answer was not admit, and its reason.
  std::optional<std::string> blocking_gate;
  std::optional<std::string> reason;
  // The union of the annotations of every deny and require_approval answer.
  ir::ValueMap annotations;
  // True until some gate answers other than admit.
  bool admitted = true;
  // True once some gate answers deny.
  bool denied = false;

  bool operator==(const AdmissionOutcome&) const = default;
};

// Admitted, not denied, nothing pending, no annotations.
AdmissionOutcome new_admission_outcome();

// Adds one gate's answer to `outcome`.
void fold_admission_decision(AdmissionOutcome& outcome, const std::string& gate,
                             AdmissionDecision decision);

// Reads a complete outcome: nullopt when the proposal may run, otherwise the refusal text.
// - admitted: runs;
// - denied: "{reason} (gate: {gate})", with "blocked by admission gate" and "admission" standing
//   in for an absent reason or gate;
// - otherwise each pending approval in order is looked up in `ledger` (nullptr: no ledger, which
//   counts as no record): the first without a record refuses with "requires human approval
//   (gate: {}; {}); approve fingerprint '{}' then re-run" (gate, reason, fingerprint), the first
//   rejected one with "rejected by operator (gate: {}; fingerprint: {})"; when every one is
//   approved the proposal runs.
// The caller holds the ledger's read lock for the call.
std::optional<std::string> admission_refusal(const AdmissionOutcome& outcome,
                                             const ApprovalLedger* ledger);

}  // namespace kiv::engine
