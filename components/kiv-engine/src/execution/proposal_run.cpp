/*
 * Runs a whole proposal: checks it once for conflicts and admission, then alternates between an
 * execution pass and a request for a revised plan until a pass needs no replan or replanning
 * cannot go on. Control enters through `start_proposal_run` or `proposal_run_entry`, which both
 * end in `run_proposal_with_replan`. That loop shares two things between its rounds: `current`,
 * the plan being run, and `last`, the outcome of the latest pass. A revised plan has to get
 * through `check_revised_plan` before it may replace `current`. Refusals and failed passes come
 * back as a `ProposalResult`, with the course of the run told through events and a trajectory
 * record.
 */
#include "kiv/engine/execution/proposal_run.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "kiv/base/diag.hpp"
#include "kiv/base/diag_once.hpp"
#include "kiv/base/timer.hpp"
#include "execution/action_results.hpp"
#include "execution/admission.hpp"
#include "kiv/engine/execution/emitter.hpp"
#include "execution/conflict.hpp"
#include "execution/execution_pass.hpp"
#include "kiv/engine/execution/replan.hpp"
#include "kiv/engine/runtime.hpp"
#include "execution/trajectory.hpp"
#include "execution/wall_time.hpp"
#include "kiv/engine/gates/verify_gate.hpp"

namespace kiv::engine {
namespace {

namespace asio = boost::asio;
namespace diag = base::diag;
using eventlog::EventData;
using eventlog::EventKind;
using json::Value;

constexpr std::string_view kProposalRunTarget = "kiv_engine::executor";
constexpr std::string_view kStrictRefusal =
    "transactional conflict with current shared state (strict mode); see TransactionConflict "
    "events for details and resolution";
// Becomes the reason in the `replan_rejected` event, whereas the longer text above goes into the
// results of the rejected actions.
constexpr std::string_view kStrictReplanRefusal = "transactional conflict with current state";
constexpr std::uint64_t kReplanActionLimit = 100;

ir::ProposalResult refused(const ir::ActionProposal& submitted,
                           std::vector<ir::ActionResult> results) {
  ir::ProposalResult result;
  result.proposal_id = submitted.id;
  result.results = std::move(results);
  return result;
}

// The emptiness test matters because `std::all_of` is true for an empty range: without it a
// proposal with no actions would be recorded as failed instead of successful.
bool every_action_rejected(const ir::ProposalResult& result) {
  return !result.results.empty() &&
         std::all_of(result.results.begin(), result.results.end(), [](const ir::ActionResult& r) {
           return r.status == ir::ActionStatus::rejected;
         });
}

// Mixes two plans on purpose: id, source, context and action count come from the submitted
// proposal, while the failed and completed actions come from the latest pass over `current`. After
// a replan the count may therefore differ from the size of the plan that just failed.
ReplanContext replan_context(Runtime& runtime, const ir::ActionProposal& submitted,
                             const ir::ActionProposal& current, const ir::ProposalResult& last,
                             const ReplanConfig& config, std::uint32_t attempts) {
  ReplanContext context;
  context.proposal_id = submitted.id;
  context.failed_actions = failed_actions(last.results, current, config.replan_on_rejected);
  for (const ir::ActionResult& result : last.results) {
    if (result.status == ir::ActionStatus::succeeded) {
      context.completed_action_ids.push_back(result.action_id);
    }
  }
  context.source = submitted.source;
  context.state = runtime.state->store_snapshot();
  context.context = submitted.context;
  context.submitted_action_count = submitted.actions.size();
  // `attempts` counts the replans already used, so the one being prepared is one higher. With
  // `max_replans` 3 and `attempts` 0 this gives attempt 1 with 2 remaining; with `attempts` 2 it
  // gives attempt 3 with 0 remaining. The comparison keeps the unsigned subtraction from wrapping.
  context.attempt = attempts + 1;
  context.remaining_attempts = config.max_replans > context.attempt
                                   ? config.max_replans - context.attempt
                                   : 0;
  return context;
}

// Asks the callback; an exception escaping it counts as its error text.
asio::awaitable<Outcome<ir::ActionProposal>> ask_callback(ReplanCallback& callback,
                                                          const ReplanContext& context) {
  std::string failure;
  try {
    co_return co_await callback.replan(context);
  } catch (const boost::system::system_error& e) {
    // Cancellation must leave the coroutine as an exception. Turned into a failure text it would
    // look like a callback that gave up, and the run would go on to emit events and record a
    // trajectory.
    if (e.code() == asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return Outcome<ir::ActionProposal>::failure(std::move(failure));
}

// Nullopt when a revised plan may run, else why it may not.
asio::awaitable<std::optional<std::string>> check_revised_plan(
    Runtime& runtime, const ir::ActionProposal& plan, const std::optional<RuntimeScope>& scope,
    const ReplanConfig& config) {
  // The checks run in order and the first refusal wins: verification (when configured and a
  // verifier is installed), strict conflicts, then admission. A missing verifier only warns, and
  // the plan still has to pass the other two.
  if (config.verify_before_execute) {
    if (const std::shared_ptr<const PlanVerifier> verifier = runtime.attachments.verifier.get()) {
      const state::ValueSnapshot snapshot = runtime.state->store_snapshot();
      std::vector<VerificationIssue> blocking;
      {
        // The inner block limits how long `tools` is held: it is gone before the messages are
        // joined and before the conflict and admission checks suspend.
        auto tools = co_await runtime.surface.tools->read();
        blocking = blocking_verification_errors(*verifier, plan, snapshot, *tools,
                                                kReplanActionLimit);
      }
      if (!blocking.empty()) {
        std::string messages;
        for (const VerificationIssue& issue : blocking) {
          if (!messages.empty()) messages += "; ";
          messages += issue.message;
        }
        co_return messages;
      }
    } else {
      // The runtime's set-up is the cause, met at every revision: said once.
      static constinit diag::OncePerCause said;
      said.emit(diag::Level::warn, kProposalRunTarget, {}, "revised plan not verified: no plan verifier installed",
                {{"proposal_id", plan.id}});
    }
  }

  const std::set<std::string> conflicts = co_await check_strict_conflicts(runtime, plan);
  if (!conflicts.empty()) co_return std::string(kStrictReplanRefusal);

  const AdmissionOutcome admission = co_await evaluate_admission(runtime, plan, scope);
  co_return co_await decide_revised_admission(runtime.governance, admission);
}

// Sleeps `ms` milliseconds on `clock`; a pause too long to represent ends at the clock's end of
// time instead of overflowing.
asio::awaitable<void> pause(const base::Clock& clock, std::uint64_t ms) {
  using Duration = base::Clock::Duration;
  const auto start = clock.now();
  // The room left on the clock is measured in whole milliseconds, rounded down, so any `ms` below
  // it can be added to `start` without overflow. If 500 ms were left, 499 would be added and 500
  // or more would sleep until the clock's maximum. Comparing unsigned values first also keeps a
  // huge `ms` from turning negative in the cast to `std::int64_t`.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      base::Clock::Instant::max() - start);
  const bool fits = ms < static_cast<std::uint64_t>(room.count());
  co_await base::sleep_until(
      clock, fits ? start + std::chrono::duration_cast<Duration>(
                                std::chrono::milliseconds(static_cast<std::int64_t>(ms)))
                  : base::Clock::Instant::max());
}


}  // namespace

// `proposal`, `scope`, `cancellation` and the text behind `session_id` are borrowed across every
// suspension, so the caller must keep them alive until the awaitable completes. The result
// returned is that of the last pass alone; results of earlier passes are overwritten.
asio::awaitable<ir::ProposalResult> run_proposal_with_replan(
    Runtime& runtime, const ir::ActionProposal& proposal,
    std::optional<std::string_view> session_id, const std::optional<RuntimeScope>& scope,
    const std::optional<base::CancellationToken>& cancellation) {
  // Read once, so a change to the replan settings during the run does not affect it. The
  // replanner, in contrast, is fetched again for each replan.
  const ReplanConfig config = co_await runtime.run_settings.replan_config.get();
  // The plan being run: the submitted one until a replan replaces it (never copied).
  std::optional<ir::ActionProposal> replanned;
  const ir::ActionProposal* current = &proposal;
  std::uint32_t attempts = 0;
  // Events of the run: no action id, the submitted proposal's id.
  const EventEmitter emitter(runtime, proposal.id);

  // A scope that carries no caller, tenant or claims leaves no event.
  if (scope && (scope->caller_id || scope->tenant_id || !scope->claims.empty())) {
    const events::SessionScope payload{scope->caller_id, scope->tenant_id,
                                       {scope->claims.begin(), scope->claims.end()}};
    co_await emitter.emit(EventKind::session_scope, payload);
  }

  const std::set<std::string> conflicts = co_await check_strict_conflicts(runtime, *current);
  // A strict conflict ends the run here, before admission is evaluated, with every action rejected
  // and no trajectory recorded. The admission refusal below does record one.
  if (!conflicts.empty()) {
    co_return refused(proposal, admission_rejection_results(current->actions, kStrictRefusal,
                                                            now(runtime.clock)));
  }

  {
    const AdmissionOutcome admission = co_await evaluate_admission(runtime, *current, scope);
    const std::optional<std::string> refusal =
        co_await decide_initial_admission(runtime, *current, admission);
    if (refusal) {
      ir::ProposalResult result =
          refused(proposal, admission_rejection_results(current->actions, *refusal, now(runtime.clock)));
      // No pass has run, so there are no before-states to record and the replan count is 0.
      const BeforeStates no_states;
      const std::optional<std::string> error = co_await record_trajectory(
          runtime, proposal, *current, result, TrajectoryOutcome::failed, 0, no_states);
      if (error) {
        diag::warn(kProposalRunTarget, "failed to persist trajectory for admission-rejected proposal",
                   {{"error", *error}, {"proposal_id", proposal.id}});
      }
      co_return result;
    }
  }

  // Whenever the loop is left, `last` is the outcome of running `*current`: `current` is replaced
  // only at the end of a round, and a new pass follows at once. The trajectory records rely on
  // this pairing of plan, results and before-states.
  PassOutcome last;
  TrajectoryOutcome outcome = TrajectoryOutcome::success;
  for (;;) {
    // The before-states serve only the trajectory record.
    last = co_await execute_proposal_once(runtime, *current, session_id, scope, cancellation,
                                          runtime.run_settings.trajectory_store.has_value());
    const bool needs = std::any_of(
        last.result.results.begin(), last.result.results.end(),
        [&](const ir::ActionResult& r) { return needs_replan(r, config.replan_on_rejected); });
    if (!needs) {
      outcome = attempts == 0 ? TrajectoryOutcome::success : TrajectoryOutcome::replan_success;
      // A pass that rejected everything achieved nothing, whatever counts as a failure for
      // replanning.
      if (every_action_rejected(last.result)) outcome = TrajectoryOutcome::failed;
      break;
    }
    if (attempts >= config.max_replans) {
      // With `max_replans` 0 the first failing pass ends up here with no replan tried, so the
      // outcome is plain failure and no `replan_exhausted` event is emitted.
      if (attempts == 0) {
        outcome = TrajectoryOutcome::failed;
      } else {
        const events::ReplanExhausted payload{attempts};
        co_await emitter.emit(EventKind::replan_exhausted, payload);
        outcome = TrajectoryOutcome::replan_exhausted;
      }
      break;
    }

    // The shared pointer keeps the callback alive while it is awaited, even if another replanner
    // is installed meanwhile.
    std::shared_ptr<ReplanCallback> callback = runtime.attachments.replanner.get();
    if (!callback) {
      outcome = TrajectoryOutcome::failed;
      break;
    }

    const std::uint32_t attempt = attempts + 1;
    // Built before the pause, so the state the callback sees is the one right after the failed
    // pass, not the one after the delay.
    const ReplanContext context =
        replan_context(runtime, proposal, *current, last.result, config, attempts);
    if (config.delay_ms > 0) co_await pause(runtime.clock, config.delay_ms);
    {
      events::AlternativeRejected rejected{{}, "plan superseded by replan after action failure"};
      for (const FailedAction& failed : context.failed_actions) {
        rejected.alternative.push_back(failed.action_id);
      }
      const events::ReplanAttempted attempted{attempt, context.failed_actions.size()};
      const events::BranchDecision branch{"replan", "actions failed; requesting a revised plan",
                                          attempt};
      std::vector<std::pair<EventKind, EventData>> batch;
      batch.push_back(event_of(EventKind::replan_attempted, attempted));
      batch.push_back(event_of(EventKind::branch_decision, branch));
      batch.push_back(event_of(EventKind::alternative_rejected, rejected));
      co_await emitter.emit_all(std::move(batch));
    }

    Outcome<ir::ActionProposal> revised = co_await ask_callback(*callback, context);
    // A failing callback ends the run at once, even with attempts left. `attempts` has not been
    // raised yet: if the very first request fails, the event names attempt 1 while the trajectory
    // records 0 replans.
    if (!revised.ok()) {
      const events::ReplanCallbackFailed payload{"callback_error", revised.error(), attempt};
      co_await emitter.emit(EventKind::replan_exhausted, payload);
      const std::optional<std::string> error =
          co_await record_trajectory(runtime, proposal, *current, last.result,
                                     TrajectoryOutcome::failed, attempts, last.before_states);
      if (error) {
        const events::TrajectoryPersistError failure{*error};
        co_await emitter.emit(EventKind::action_failed, failure);
      }
      co_return std::move(last.result);
    }

    const std::optional<std::string> refusal =
        co_await check_revised_plan(runtime, revised.value(), scope, config);
    // Raised before the refusal is looked at, so a refused revision uses up an attempt too, which
    // is what bounds the loop. `current` stays as it was and the next round runs the same plan
    // again. With `max_replans` 2 and both revisions refused, the plan runs three times if it
    // keeps failing, and then `replan_exhausted` reports 2.
    attempts = attempt;
    if (refusal) {
      const events::ReplanRejected payload{*refusal, attempt};
      co_await emitter.emit(EventKind::replan_rejected, payload);
      continue;
    }
    // The action count has to be read before `revised` is moved from below.
    const events::ReplanProposalReceived payload{attempt, revised.value().actions.size()};
    co_await emitter.emit(EventKind::replan_proposal_received, payload);
    replanned = std::move(revised).value();
    current = &*replanned;
  }

  const std::optional<std::string> error = co_await record_trajectory(
      runtime, proposal, *current, last.result, outcome, attempts, last.before_states);
  // A trajectory that could not be stored does not change the result; it shows only as an
  // `action_failed` event that carries no action id.
  if (error) {
    const events::TrajectoryPersistError failure{*error};
    co_await emitter.emit(EventKind::action_failed, failure);
  }
  co_return std::move(last.result);
}

asio::awaitable<ir::ProposalResult> start_proposal_run(Runtime& runtime,
                                                       const ir::ActionProposal& proposal) {
  const std::optional<base::CancellationToken> cancellation = base::CancellationToken();
  const std::optional<RuntimeScope> no_scope;
  // Awaited here rather than handed on as an awaitable, because `no_scope` and `cancellation` are
  // locals of this coroutine's frame and are passed by reference.
  co_return co_await run_proposal_with_replan(runtime, proposal, std::nullopt, no_scope,
                                              cancellation);
}

asio::awaitable<ir::ProposalResult> proposal_run_entry(
    Runtime& runtime, const ir::ActionProposal& proposal,
    std::optional<base::CancellationToken> cancellation) {
  // Without a token from the caller a fresh one is made, so the run receives one either way.
  if (!cancellation) cancellation.emplace();
  const std::optional<RuntimeScope> no_scope;
  // The span and its fields, including the copied id, are built only when the level is enabled.
  // Awaiting inside the block keeps the span alive until the run ends.
  if (diag::enabled(diag::Level::info, kProposalRunTarget)) {
    const diag::Span span(diag::Span::Detached{}, kProposalRunTarget, "proposal.execute",
                          {{"proposal_id", proposal.id},
                           {"action_count", static_cast<std::uint64_t>(proposal.actions.size())}});
    co_return co_await run_proposal_with_replan(runtime, proposal, std::nullopt, no_scope,
                                                cancellation);
  }
  co_return co_await run_proposal_with_replan(runtime, proposal, std::nullopt, no_scope,
                                              cancellation);
}

}  // namespace kiv::engine
