// The one road into execution: running a submitted proposal on a runtime, with the strict
// conflict check, admission and approvals, execution passes, replanning while actions fail, and
// the trajectory of the whole run. It never fails as a whole; every refusal and error ends up in
// the `ActionResult` of the action concerned, and the caller always gets a `ProposalResult`.
//
// `run_proposal_with_replan`, in order:
//   1. "session_scope" {"caller_id"?, "tenant_id"?, "claims"? (only when non-empty)} when the
//      scope carries any of them;
//   2. strict conflicts (src/execution/conflict.hpp): any conflicting action rejects every action
//      with "transactional conflict with current shared state (strict mode); see
//      TransactionConflict events for details and resolution", all-zero totals, no trajectory;
//   3. admission (src/execution/admission.hpp): a refusal rejects every action with its text,
//      all-zero totals, and records a "failed" trajectory with 0 attempts (a write error is only
//      logged: "failed to persist trajectory for admission-rejected proposal");
//   4. execution passes (src/execution/execution_pass.hpp). While a pass leaves failed results (or
//      rejected ones with `replan_on_rejected`) and fewer than `max_replans` revised plans were
//      asked for, the runtime's `ReplanCallback` is asked for one: a `ReplanContext` (state taken
//      now), a pause of `delay_ms`, the events "replan_attempted" {"attempt", "failed_count"},
//      "branch_decision" {"branch": "replan", "reason", "attempt"} and "alternative_rejected"
//      {"alternative", "reason"}, then the call. An error from the callback ends the run
//      ("replan_exhausted" {"reason": "callback_error", "error", "attempt"}, trajectory "failed").
//      A revised plan is checked: static verification when `verify_before_execute` (blocking
//      issues joined with "; "), strict conflicts ("transactional conflict with current state"),
//      admission ("admission gate blocked replan (gate: {}; {})"). Refused: "replan_rejected"
//      {"error", "attempt"} and the current plan runs again; accepted: "replan_proposal_received"
//      {"attempt", "new_action_count"} and it becomes the current plan. Either way the attempt
//      counts. Failures with the budget used up: "replan_exhausted" {"attempts"} (none when
//      replanning is off).
//   5. the trajectory (src/execution/trajectory.hpp) with the outcome: "success" (no failure, no
//      replan), "replan_success", "replan_exhausted" or "failed" (failures without replanning, a
//      refusal, or a pass in which every action was rejected). A write error appends
//      "action_failed" {"trajectory_persist_error"}.
// The result is the last pass's (its proposal_id is the id of the plan that ran). Events of the
// run carry the submitted proposal's id and no action id; those of a pass carry the id of the
// plan that ran.
//
// Cancellation: a set token skips the remaining levels of the current pass (see
// execution_pass.hpp); the run then ends as that pass's failures dictate. Cancelling the
// awaiting coroutine itself (Asio per-operation cancellation) abandons the run at its next await.
// Locks: none is held while a pass, the callback or the pause runs; the event log only around
// appends. Lifetime: arguments are borrowed until the awaitable completes. Thread safety: any
// number of runs may go on at once on one runtime.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/cancellation.hpp"
#include "kiv/engine/scope.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/ir/result.hpp"

namespace kiv::engine {

class Runtime;

boost::asio::awaitable<ir::ProposalResult> run_proposal_with_replan(
    Runtime& runtime, const ir::ActionProposal& proposal,
    std::optional<std::string_view> session_id, const std::optional<RuntimeScope>& scope,
    const std::optional<base::CancellationToken>& cancellation);

// A run with no session and no scope, under a new cancellation token that nobody else holds.
boost::asio::awaitable<ir::ProposalResult> start_proposal_run(Runtime& runtime,
                                                              const ir::ActionProposal& proposal);

// The engine's execute: `start_proposal_run`, or, given a token, the same run under that token
// (the caller may cancel it from any thread). With information-level diagnostics enabled for
// "kiv_engine::executor" it runs inside the span "proposal.execute" {proposal_id, action_count}.
boost::asio::awaitable<ir::ProposalResult> proposal_run_entry(
    Runtime& runtime, const ir::ActionProposal& proposal,
    std::optional<base::CancellationToken> cancellation = std::nullopt);

}  // namespace kiv::engine
