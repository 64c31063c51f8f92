/*
 * Runs a proposal past the runtime's admission gates and turns the combined outcome into either
 * nothing, meaning go on, or a refusal text. Evaluation asks the gates in list order, logs each
 * decision and folds it into one outcome. That outcome then goes to one of the two deciding
 * functions, for a first proposal or a replan, and both check it against the approval ledger. Only
 * the first-proposal path records granted approvals in the event log.
 */
#include "execution/admission.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "kiv/base/utf8.hpp"
#include "kiv/engine/execution/emitter.hpp"
#include "kiv/engine/runtime.hpp"

namespace kiv::engine {
namespace {

using eventlog::EventData;
using eventlog::EventKind;
using json::Value;

constexpr std::string_view kDefaultGate = "admission";
constexpr std::string_view kDefaultReason = "blocked by admission gate";

// The decision event of gate `name`.
events::AdmissionGateDecision decision_payload(const AdmissionDecision& decision,
                                               const std::string& name) {
  // An allow leaves `reason` and `blocked` unset. The other two decisions engage `blocked` with
  // its default value, so its presence alone tells them from an allow.
  events::AdmissionGateDecision payload;
  payload.gate = name;
  payload.phase = "admission";
  if (std::holds_alternative<AdmissionDecision::Admit>(decision.decision)) {
    payload.decision = "allow";
  } else if (const auto* deny = std::get_if<AdmissionDecision::Deny>(&decision.decision)) {
    payload.decision = "reject";
    payload.reason = deny->reason;
    payload.blocked.emplace();
  } else {
    const auto& approval = std::get<AdmissionDecision::RequireApproval>(decision.decision);
    payload.decision = "needs_approval";
    payload.reason = approval.reason;
    payload.blocked.emplace();
    payload.fingerprint = approval.fingerprint;
  }
  return payload;
}

// Asks one gate; an escaping exception other than cancellation becomes a deny.
boost::asio::awaitable<AdmissionDecision> ask_gate(AdmissionGate& gate, const std::string& name,
                                                   const ir::ActionProposal& proposal,
                                                   const AdmissionContext& context) {
  std::string failure;
  try {
    co_return co_await gate.evaluate(proposal, context);
  } catch (const boost::system::system_error& e) {
    // Cancellation must keep unwinding to the caller; turned into a deny, an abandoned run would
    // be logged as a gate's refusal.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Fails closed: a gate that throws counts as one that denied, with the exception's text in the
  // reason.
  co_return AdmissionDecision::deny(fmt::format("admission gate {} failed: {}",
                                                base::utf8::quoted_excerpt(name), failure));
}

// The ledger's verdict on a complete outcome, under its read lock.
boost::asio::awaitable<std::optional<std::string>> refusal_of(Governance& governance,
                                                              const AdmissionOutcome& outcome) {
  // The guard lives until the coroutine returns, so the ledger cannot change while it is
  // consulted. The ledger itself may be absent, which is passed on as a null pointer.
  auto ledger = co_await governance.approval_ledger.read();
  co_return admission_refusal(outcome, *ledger ? &**ledger : nullptr);
}

}  // namespace

boost::asio::awaitable<AdmissionOutcome> evaluate_admission(
    Runtime& runtime, const ir::ActionProposal& proposal,
    const std::optional<RuntimeScope>& scope) {
  // This read guard is held across every gate's await, so the list being iterated stays unchanged
  // until the last gate has answered.
  auto gates = co_await runtime.governance.admission_gates.read();
  AdmissionOutcome outcome = new_admission_outcome();
  if (gates->empty()) co_return outcome;

  const AdmissionContext context = admission_context(scope);
  const EventEmitter emitter(runtime, proposal.id);
  // A deny does not end the loop: later gates are still asked and their decisions logged too.
  for (const std::shared_ptr<AdmissionGate>& gate : *gates) {
    const std::string name = gate->name();
    AdmissionDecision decision = co_await ask_gate(*gate, name, proposal, context);
    // Built before the fold below, which moves the decision away.
    const events::AdmissionGateDecision payload = decision_payload(decision, name);
    co_await emitter.emit(EventKind::admission_gate_decision, payload);
    fold_admission_decision(outcome, name, std::move(decision));
  }
  co_return outcome;
}

boost::asio::awaitable<std::optional<std::string>> decide_initial_admission(
    Runtime& runtime, const ir::ActionProposal& proposal, const AdmissionOutcome& outcome) {
  if (outcome.admitted) co_return std::nullopt;
  std::optional<std::string> refusal = co_await refusal_of(runtime.governance, outcome);
  if (refusal) co_return refusal;

  // Every pending approval was granted by the operator.
  const EventEmitter emitter(runtime, proposal.id);
  // One lock spans the whole loop, so the approvals of one proposal, say two pending gates, sit
  // next to each other in the log.
  auto log = co_await emitter.log().lock();
  for (const PendingGateApproval& pending : outcome.pending) {
    const events::ApprovalRecorded payload{pending.fingerprint, pending.gate, "approved", true};
    emitter.emit_locked(*log, EventKind::approval_recorded, payload);
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> decide_revised_admission(
    Governance& governance, const AdmissionOutcome& outcome) {
  if (outcome.admitted) co_return std::nullopt;
  const std::optional<std::string> refusal = co_await refusal_of(governance, outcome);
  if (!refusal) co_return std::nullopt;
  // The ledger's refusal only decides that the replan is blocked; its text is not used. With
  // neither gate nor reason set, the message ends "(gate: admission; blocked by admission gate)".
  co_return fmt::format("admission gate blocked replan (gate: {}; {})",
                        outcome.blocking_gate.value_or(std::string(kDefaultGate)),
                        outcome.reason.value_or(std::string(kDefaultReason)));
}

}  // namespace kiv::engine
