// The admission stage of a run: asking the runtime's admission gates (kiv/engine/gates/
// admission.hpp) and looking up the operator's approvals, before the first execution and again
// for every revised plan, with the events this appends.
//
// `evaluate_admission` asks every gate of `Governance::admission_gates` in list order (all of them,
// also after one has objected), appends one "admission_gate_decision" event per gate (no action
// id, the proposal's id; data "gate", "phase": "admission", "decision": "allow", "reject" or
// "needs_approval", plus "reason" and "blocked" for reject and "reason", "blocked" and
// "fingerprint" for needs_approval; "blocked" is an array of action ids, empty since gates object
// to whole proposals) and folds the answers into an `AdmissionOutcome` (kiv/engine/gates/admission.hpp).
// No gates: the initial outcome, no event. A gate must turn its own failures into a decision;
// an exception that escapes one anyway counts as a deny whose reason names the gate and the
// error, so a broken gate never lets a proposal through.
//
// `decide_initial_admission` reads the outcome of the submitted proposal: it runs when admitted,
// or when every pending approval is approved in the approval ledger (then one "approval_recorded"
// event {"fingerprint", "gate", "approval": "approved", "applied": true} per approval, in order);
// otherwise the refusal text of `admission_refusal`. `decide_revised_admission` does the same
// for a revised plan without the events, refusing with "admission gate blocked replan (gate: {};
// {})". Approvals are looked up, never consumed.
//
// Locks: the gate list's read lock is held for the whole evaluation, across every gate's await,
// and the event log is taken once per gate inside it (gate list before event log). The approval
// ledger's read lock is held for the look-ups only.
// Lifetime: arguments are borrowed until the awaitable completes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/engine/gates/admission.hpp"
#include "kiv/engine/scope.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/ir/result.hpp"

namespace kiv::engine {

class Runtime;
struct Governance;

// The gates see the scope through `admission_context` (kiv/engine/gates/admission.hpp).
boost::asio::awaitable<AdmissionOutcome> evaluate_admission(
    Runtime& runtime, const ir::ActionProposal& proposal,
    const std::optional<RuntimeScope>& scope);

// Nullopt when the submitted proposal may run (after appending the "approval_recorded" events
// when approvals admitted it), else the refusal text.
boost::asio::awaitable<std::optional<std::string>> decide_initial_admission(
    Runtime& runtime, const ir::ActionProposal& proposal, const AdmissionOutcome& outcome);

// Nullopt when a revised plan is accepted, else "admission gate blocked replan (gate: {}; {})"
// with the outcome's gate ("admission" when none) and reason ("blocked by admission gate").
boost::asio::awaitable<std::optional<std::string>> decide_revised_admission(
    Governance& governance, const AdmissionOutcome& outcome);

}  // namespace kiv::engine
