// One execution pass of a plan on a runtime: the actions run level by level in the order of the
// plan's dependency levels (kiv/ir/dag.hpp), each through `process_action`
// (execution/process_action.hpp), and the pass always ends in a `ProposalResult` with one result
// per action, in plan order, and its totals.
//
// The pass, in order:
//   - opens the tracked entry "proposal.execute" (a new trace id; attributes {"proposal_id"}) and
//     appends "proposal_received" {"source", "action_count"};
//   - reads the runtime's settings for its actions once (execution/process_action.hpp:
//     capabilities, retry policy, the tools the plan names, whether any global policy is set);
//   - refuses a plan with more actions than the capability limit `max_actions` (every action
//     rejected with "capability denied: proposal has {} actions, max allowed is {}", all-zero
//     totals, the entry finished with error, the store untouched), and a scope whose tenant id
//     cannot name a tenant (every action rejected with that error, likewise);
//   - snapshots the scope's part of the store (the tenant's keys, or the whole store);
//   - runs the levels. At each level boundary a set cancellation token cancels the rest: each
//     remaining action is skipped with "canceled: cancellation requested by caller". After an
//     aborting failure later actions are skipped with "skipped due to abort" (same level) or
//     "skipped due to earlier abort" (later levels); once the cost budget is exhausted, with
//     "cost budget exceeded". A level of two or more actions none of which may abort runs its
//     actions concurrently on the pass's own executor (each action starts without waiting for
//     the ones before it to end; actions that complete at once run one after another without a
//     task each); any other level runs them one at a time in index order. An action aborts the pass when its failure behaviour is abort and
//     it failed, or was rejected while `replan_on_rejected` is on.
//   - The cost budget is tested before each action starts, in both kinds of level: no further
//     action once the executed (not skipped) results reach `max_executed_actions`, no further
//     tool_call once the succeeded tool calls reach `max_tool_calls`, none once the summed
//     durations reach `max_duration_ms`. In a concurrent level the actions started ahead of the
//     current one count as if they will execute (and, for tool calls, succeed), so the level
//     cannot overrun the budget.
//   - After an abort the pass undoes its own writes: for each key its actions wrote (as found in
//     the store journal since the snapshot, in the scope's part of the store), when the last write
//     to the key is this pass's and the key still holds the value the pass wrote, the key goes
//     back to the value it had before that run of writes (removed when it had none). Writes that
//     other runs made meanwhile, to other keys or on top of this pass's writes, are left alone:
//     the undo is one atomic conditional revert of the store (StateStore::revert_if_unchanged).
//     The undo writes, removals included, are journalled like any write. Then "state_snapshot" {"state": the
//     snapshot} and "state_rollback" {"rolled_back_to": "pre-proposal snapshot"} are appended, and
//     the succeeded idempotent actions' stored results are withdrawn (their journal lines record
//     a null result). Cancellation and budget exhaustion alone never roll back.
//   - Orders the results by plan position (an id used twice takes its last position; unknown ids
//     last), totals them, finishes the entry (error when aborted, else ok) and, with learning on
//     and a memory engine attached, runs skill distillation (kiv/engine/execution/distill.hpp).
// Events of the pass carry the plan's id and no action id. Results not produced by
// `process_action` are stamped with the runtime clock's time.
//
// Locks: each lock is taken for one short step (event log, settings, idempotent results); none
// is held while an action runs. Cancelling the awaiting coroutine (Asio per-operation
// cancellation) cancels the running actions and propagates as operation_aborted.
// Lifetime: arguments are borrowed until the awaitable completes.
// Thread safety: any number of passes may run at once on one runtime.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/cancellation.hpp"
#include "kiv/engine/scope.hpp"
#include "execution/trajectory.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/ir/result.hpp"

namespace kiv::engine {

class Runtime;

struct PassOutcome {
  ir::ProposalResult result;
  // The before-state of every action that started; empty when the caller asked for none.
  BeforeStates before_states;
};

// `keep_before_states` false skips taking the before-states (the store is not read for them):
// a caller that records no trajectory has no use for them.
boost::asio::awaitable<PassOutcome> execute_proposal_once(
    Runtime& runtime, const ir::ActionProposal& plan, std::optional<std::string_view> session_id,
    const std::optional<RuntimeScope>& scope,
    const std::optional<base::CancellationToken>& cancellation, bool keep_before_states = true);

}  // namespace kiv::engine
