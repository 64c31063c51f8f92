#include "execution/execution_pass.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "kiv/engine/execution/emitter.hpp"
#include "execution/action_results.hpp"
#include "kiv/engine/execution/distill.hpp"
#include "execution/idempotency.hpp"
#include "execution/process_action.hpp"
#include "execution/wall_time.hpp"
#include "kiv/engine/execution/replan.hpp"
#include "kiv/base/sync.hpp"
#include "kiv/engine/runtime.hpp"
#include "kiv/engine/settings.hpp"
#include "kiv/ir/dag.hpp"
#include "kiv/json/short_id.hpp"

namespace kiv::engine {
namespace {

namespace asio = boost::asio;
using eventlog::EventData;
using eventlog::EventKind;
using eventlog::SpanStatus;
using json::Value;

constexpr std::string_view kCancelReason = "cancellation requested by caller";
constexpr std::string_view kBudgetExceeded = "cost budget exceeded";
constexpr std::string_view kSkippedAbort = "skipped due to abort";
constexpr std::string_view kSkippedEarlierAbort = "skipped due to earlier abort";

// Everything one pass keeps while it runs.
struct Pass {
  Runtime& runtime;
  const ir::ActionProposal& plan;
  std::optional<std::string_view> session_id;
  const std::optional<RuntimeScope>& scope;
  std::optional<std::string> tenant;  // none for no tenant (an empty id included)
  std::string trace_id;
  std::string entry_id;
  bool replan_on_rejected = false;
  std::optional<CostBudget> budget;
  bool keep_before_states = true;
  // Read once, when the pass starts.
  ActionSettings settings;

  std::vector<ir::ActionResult> results;
  std::uint32_t retry_sum = 0;
  std::uint32_t tool_calls = 0;
  std::uint32_t executed = 0;
  double duration_sum = 0.0;
  bool aborted = false;
  bool budget_exhausted = false;
  bool cancelled = false;
  // The before-state of each action started, in start order (`before_states` of the outcome).
  std::vector<std::pair<std::string_view, BeforeState>> captured;
};

void push_skipped(Pass& pass, const ir::Action& action, std::string_view reason) {
  ir::ActionResult result = skipped_action_result(action.id, reason);
  result.timestamp = now(pass.runtime.clock);
  pass.results.push_back(std::move(result));
}

bool is_tool_call(const ir::Action& action) { return action.type == ir::ActionType::tool_call; }

// Whether starting `action` would pass a limit, given the counts so far.
bool over_budget(const CostBudget& budget, const ir::Action& action, std::uint32_t executed,
                 std::uint32_t tool_calls, double duration_sum) {
  if (budget.max_executed_actions && executed >= *budget.max_executed_actions) return true;
  if (budget.max_tool_calls && is_tool_call(action) && tool_calls >= *budget.max_tool_calls) {
    return true;
  }
  return budget.max_duration_ms && duration_sum >= *budget.max_duration_ms;
}

// Adds a finished action's figures to the pass's counts and keeps its result.
void account(Pass& pass, const ir::Action& action, ir::ActionResult result, std::uint32_t retries) {
  pass.retry_sum += retries;
  if (result.status != ir::ActionStatus::skipped) {
    ++pass.executed;
    if (result.status == ir::ActionStatus::succeeded && is_tool_call(action)) ++pass.tool_calls;
  }
  if (result.duration_ms) pass.duration_sum += *result.duration_ms;
  pass.results.push_back(std::move(result));
}

void capture(Pass& pass, const ir::Action& action) {
  if (!pass.keep_before_states) return;
  pass.captured.emplace_back(action.id, capture_state_before(*pass.runtime.state, action, pass.tenant));
}

// The captured before-states by action id, a later capture for one id replacing the earlier.
BeforeStates before_states_of(Pass& pass) {
  // The ids with their positions in `captured`, by id and then in start order (sorted apart
  // from the captured states, which are large).
  std::vector<std::pair<std::string_view, std::size_t>> order(pass.captured.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = {pass.captured[i].first, i};
  std::sort(order.begin(), order.end());
  BeforeStates states;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& [id, at] = order[i];
    const bool replaced = i + 1 < order.size() && order[i + 1].first == id;
    if (!replaced) states.emplace_hint(states.end(), std::string(id), std::move(pass.captured[at].second));
  }
  return states;
}

// Runs action `index` into `out`, under a fresh tracked entry of the pass's trace kept in
// `trace` (the caller's, like `out`).
asio::awaitable<void> run_traced(Pass& pass, std::size_t index, std::optional<ActionTrace>& trace,
                                 ProcessedAction& out) {
  const ir::Action& action = pass.plan.actions[index];
  trace.emplace(action, pass.trace_id, pass.entry_id);
  return run_pass_action(pass.runtime, pass.settings, action, pass.plan.id, pass.session_id,
                         pass.scope, *trace, out);
}

// The steps of a level run one action at a time, around each action's run (the pass runs such a
// level in its own frame, without a coroutine per level). `starts` skips the action (after an
// abort or once the budget is spent) or takes its before-state and lets it run; `finished`
// accounts its result.
bool starts(Pass& pass, const ir::Action& action) {
  if (pass.aborted || pass.budget_exhausted) {
    push_skipped(pass, action, pass.budget_exhausted ? kBudgetExceeded : kSkippedAbort);
    return false;
  }
  if (pass.budget &&
      over_budget(*pass.budget, action, pass.executed, pass.tool_calls, pass.duration_sum)) {
    pass.budget_exhausted = true;
    push_skipped(pass, action, kBudgetExceeded);
    return false;
  }
  capture(pass, action);
  return true;
}

void finished(Pass& pass, const ir::Action& action, ProcessedAction& processed) {
  const bool aborts = action.failure_behavior == ir::FailureBehavior::abort &&
                      needs_replan(processed.result, pass.replan_on_rejected);
  account(pass, action, std::move(processed.result), processed.retries);
  if (aborts) pass.aborted = true;
}

// Tells the tool executor, while it lives, that the actions of a level run side by side.
class ConcurrentLevelNotice {
 public:
  explicit ConcurrentLevelNotice(std::shared_ptr<ToolExecutor> executor) noexcept
      : executor_(std::move(executor)) {
    if (executor_) executor_->concurrent_level_started();
  }
  ~ConcurrentLevelNotice() {
    if (executor_) executor_->concurrent_level_finished();
  }
  ConcurrentLevelNotice(const ConcurrentLevelNotice&) = delete;
  ConcurrentLevelNotice& operator=(const ConcurrentLevelNotice&) = delete;

 private:
  std::shared_ptr<ToolExecutor> executor_;
};

// The started actions of a concurrent level, run side by side by runners that each take the next
// action not yet started. The level's own coroutine is the first runner. Before a runner starts
// an action it makes sure a nudge is posted on the level's executor; a nudge that runs while
// every runner is inside an action (which then waits for something, or holds another thread)
// starts one more runner. So every action starts without waiting for the ones before it to end,
// as if each had its own task, while actions that complete at once run one after another in the
// first runner, with no task of their own.
struct SideBySide {
  SideBySide(Pass& pass, std::vector<std::size_t> indices, asio::any_io_executor executor)
      : pass(pass), indices(std::move(indices)), results(this->indices.size()),
        executor(std::move(executor)) {}

  Pass& pass;
  const std::vector<std::size_t> indices;
  // By position in `indices`.
  std::vector<std::optional<ProcessedAction>> results;
  const asio::any_io_executor executor;
  // One permit per spawned runner that ended.
  base::AsyncSemaphore ended{0};

  std::mutex mu;
  std::size_t next = 0;      // position of the next action to start
  std::size_t busy = 0;      // runners inside an action
  std::size_t runners = 1;   // runners that have not ended, the first included
  std::size_t spawned = 0;   // runners started by nudges
  bool nudge_posted = false;
  bool stopped = false;      // no further action starts (cancellation or an error)
  std::exception_ptr error;  // the first error of a spawned runner
  // One per spawned runner; kept until the level ends.
  std::deque<asio::cancellation_signal> signals;
};

void nudge(const std::shared_ptr<SideBySide>& level);

// Takes the next action, or nothing when none is left or the level stopped; posts a nudge when
// none is pending.
std::optional<std::size_t> take_next(const std::shared_ptr<SideBySide>& level) {
  std::size_t position = 0;
  {
    const std::lock_guard lock(level->mu);
    if (level->stopped || level->next >= level->indices.size()) return std::nullopt;
    position = level->next++;
    ++level->busy;
    if (level->nudge_posted || level->next >= level->indices.size()) return position;
    level->nudge_posted = true;
  }
  asio::post(level->executor, [level] { nudge(level); });
  return position;
}

asio::awaitable<void> run_side_by_side(std::shared_ptr<SideBySide> level) {
  std::optional<ActionTrace> trace;
  ProcessedAction processed;
  while (const std::optional<std::size_t> position = take_next(level)) {
    co_await run_traced(level->pass, level->indices[*position], trace, processed);
    const std::lock_guard lock(level->mu);
    --level->busy;
    level->results[*position] = std::move(processed);
  }
}

void spawned_runner_ended(const std::shared_ptr<SideBySide>& level, std::exception_ptr error) {
  {
    const std::lock_guard lock(level->mu);
    --level->runners;
    if (error) {
      level->stopped = true;
      if (!level->error) level->error = std::move(error);
    }
  }
  level->ended.add_permits(1);
}

void nudge(const std::shared_ptr<SideBySide>& level) {
  asio::cancellation_slot slot;
  {
    const std::lock_guard lock(level->mu);
    level->nudge_posted = false;
    if (level->stopped || level->next >= level->indices.size() ||
        level->busy < level->runners) {
      return;
    }
    ++level->runners;
    ++level->spawned;
    slot = level->signals.emplace_back().slot();
  }
  asio::co_spawn(level->executor, run_side_by_side(level),
                 asio::bind_cancellation_slot(slot, [level](std::exception_ptr error) {
                   spawned_runner_ended(level, std::move(error));
                 }));
}

// Stops the level and waits for its spawned runners; with `cancel`, cancels them first.
asio::awaitable<void> settle(const std::shared_ptr<SideBySide>& level, bool cancel) {
  std::size_t spawned = 0;
  {
    const std::lock_guard lock(level->mu);
    level->stopped = true;
    spawned = level->spawned;
  }
  if (cancel) {
    for (asio::cancellation_signal& signal : level->signals) {
      signal.emit(asio::cancellation_type::terminal);
    }
  }
  while (spawned > 0) {
    bool interrupted = false;
    try {
      (void)co_await level->ended.acquire(spawned);
      spawned = 0;
    } catch (const boost::system::system_error& e) {
      // Once cancelling, a further cancellation does not cut the wait short: the runners
      // borrow the pass.
      if (!cancel || e.code() != asio::error::operation_aborted) throw;
      interrupted = true;
    }
    if (interrupted) co_await asio::this_coro::reset_cancellation_state();
  }
}

// After `failure` (most often the cancellation of this coroutine): cancels the spawned runners,
// waits for them and rethrows.
asio::awaitable<void> fail_level(const std::shared_ptr<SideBySide>& level,
                                 std::exception_ptr failure) {
  co_await settle(level, true);
  std::rethrow_exception(failure);
}

asio::awaitable<void> run_concurrent_level(Pass& pass, const std::vector<std::size_t>& level) {
  // The budget is tested before each start, counting the actions started ahead of it as
  // executed (and, for tool calls, succeeded): their results are not known yet.
  std::vector<std::size_t> started;
  std::vector<bool> refused(level.size(), false);
  std::uint32_t executed = pass.executed;
  std::uint32_t tool_calls = pass.tool_calls;
  for (std::size_t i = 0; i < level.size(); ++i) {
    const ir::Action& action = pass.plan.actions[level[i]];
    if (pass.budget_exhausted ||
        (pass.budget &&
         over_budget(*pass.budget, action, executed, tool_calls, pass.duration_sum))) {
      pass.budget_exhausted = true;
      refused[i] = true;
      continue;
    }
    ++executed;
    if (is_tool_call(action)) ++tool_calls;
    capture(pass, action);
    started.push_back(level[i]);
  }

  std::shared_ptr<SideBySide> side;
  if (!started.empty()) {
    const ConcurrentLevelNotice notice(pass.runtime.attachments.tool_executor.get());
    side = std::make_shared<SideBySide>(pass, std::move(started),
                                        co_await asio::this_coro::executor);
    std::exception_ptr failure;
    try {
      co_await run_side_by_side(side);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      try {
        co_await settle(side, false);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (failure) {
      // The runners' ends are awaited even when this coroutine was cancelled.
      co_await asio::this_coro::reset_cancellation_state();
      co_await fail_level(side, failure);
    }
    std::exception_ptr error;
    {
      const std::lock_guard lock(side->mu);
      error = side->error;
    }
    if (error) std::rethrow_exception(error);
  }

  std::size_t position = 0;
  for (std::size_t i = 0; i < level.size(); ++i) {
    const ir::Action& action = pass.plan.actions[level[i]];
    if (refused[i]) {
      push_skipped(pass, action, kBudgetExceeded);
      continue;
    }
    ProcessedAction& processed = *side->results.at(position++);
    account(pass, action, std::move(processed.result), processed.retries);
  }
}

bool runs_concurrently(const ir::ActionProposal& plan, const std::vector<std::size_t>& level) {
  if (level.size() < 2) return false;
  return std::none_of(level.begin(), level.end(), [&](std::size_t index) {
    return plan.actions[index].failure_behavior == ir::FailureBehavior::abort;
  });
}

// ---- Rollback ---------------------------------------------------------------------------------

// The keys whose most recent writes since `position` are this pass's, each as the revert that
// withdraws them: `expected` is what the pass last wrote, `restore` what the key held before
// that run of writes (none when the pass created it), `action_id` the action whose write is
// withdrawn. A journal record is this pass's when its action is one of the pass's and that
// action's result reports the key among its state changes; a later write by anyone else ends
// the pass's claim on the key.
std::vector<state::Revert> own_live_writes(const Pass& pass, std::size_t position) {
  const std::string prefix = pass.tenant ? state::tenant_prefix(*pass.tenant) : std::string();
  std::unordered_map<std::string, std::set<std::string, std::less<>>> written;
  for (const ir::ActionResult& result : pass.results) {
    for (const auto& change : result.state_changes) {
      written[result.action_id].insert(prefix + change.first);
    }
  }
  if (written.empty()) return {};

  struct Run {
    bool open = false;
    state::Revert revert;
  };
  std::unordered_map<std::string, Run> runs;
  std::vector<std::string> order;
  for (state::StateChange& change : pass.runtime.state->journal_since(position)) {
    auto writer = written.find(change.action_id);
    const bool ours = writer != written.end() && writer->second.contains(change.key);
    auto [it, inserted] = runs.try_emplace(change.key);
    if (inserted) order.push_back(change.key);
    Run& run = it->second;
    if (!ours) {
      run.open = false;
      continue;
    }
    if (!run.open) {
      run.open = true;
      run.revert.key = change.key;
      run.revert.restore = std::move(change.old_value);
      run.revert.action_id = change.action_id;
    }
    run.revert.expected = change.new_value ? std::move(*change.new_value) : Value();
  }

  std::vector<state::Revert> reverts;
  for (const std::string& key : order) {
    Run& run = runs.at(key);
    if (run.open) reverts.push_back(std::move(run.revert));
  }
  return reverts;
}

// Withdraws the pass's own writes that still hold, in one step of the store: a write landing
// meanwhile, on these keys or any other, is never overwritten or lost.
void undo_own_writes(const Pass& pass, std::size_t position) {
  const std::vector<state::Revert> reverts = own_live_writes(pass, position);
  if (!reverts.empty()) pass.runtime.state->revert_if_unchanged(reverts);
}

asio::awaitable<void> roll_back(Pass& pass, std::size_t position) {
  // The pre-proposal values, rebuilt from the journal only now: copying the whole store before
  // every pass would make each run cost as much as the store is large.
  const state::ValueSnapshot snapshot = pass.tenant
                                            ? pass.runtime.state->tenant_snapshot_at(pass.tenant, position)
                                            : pass.runtime.state->store_snapshot_at(position);
  undo_own_writes(pass, position);

  {
    const events::StateSnapshot saved{Value(json::Object(snapshot.begin(), snapshot.end()))};
    const events::StateRollback rollback{"pre-proposal snapshot"};
    std::vector<std::pair<EventKind, EventData>> batch;
    batch.push_back(event_of(EventKind::state_snapshot, saved));
    batch.push_back(event_of(EventKind::state_rollback, rollback));
    co_await EventEmitter(pass.runtime, pass.plan.id).emit_all(std::move(batch));
  }

  std::vector<std::string> withdrawn;
  {
    auto stored = co_await pass.runtime.idempotent_results.lock();
    for (const ir::ActionResult& result : pass.results) {
      if (result.status != ir::ActionStatus::succeeded) continue;
      for (const ir::Action& action : pass.plan.actions) {
        if (action.id != result.action_id || !action.idempotent) continue;
        std::string key = action_key(action, pass.scope);
        stored->erase(key);
        withdrawn.push_back(std::move(key));
      }
    }
  }
  for (std::string& key : withdrawn) {
    std::optional<ir::ActionResult> no_result;
    co_await append_idempotency_journal(pass.runtime.run_settings, std::move(key), std::move(no_result));
  }
}

// ---- Result order and totals --------------------------------------------------------------

// Whether each result stands at its action's position and no two actions share an id: the
// common case, which needs no lookup of positions.
bool in_plan_order(const Pass& pass) {
  const std::vector<ir::Action>& actions = pass.plan.actions;
  if (pass.results.size() != actions.size()) return false;
  // Distinct hashes prove distinct ids; two equal hashes send the pass the long way.
  std::vector<std::size_t> hashes;
  hashes.reserve(actions.size());
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (pass.results[i].action_id != actions[i].id) return false;
    hashes.push_back(std::hash<std::string_view>{}(actions[i].id));
  }
  std::sort(hashes.begin(), hashes.end());
  return std::adjacent_find(hashes.begin(), hashes.end()) == hashes.end();
}

ir::CostSummary order_and_total(Pass& pass) {
  constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();
  const bool ordered = in_plan_order(pass);
  std::unordered_map<std::string_view, std::size_t> position;
  if (!ordered) {
    position.reserve(pass.plan.actions.size());
    for (std::size_t i = 0; i < pass.plan.actions.size(); ++i) {
      position.insert_or_assign(pass.plan.actions[i].id, i);
    }
  }
  auto position_of = [&](const ir::ActionResult& result) {
    if (ordered) return static_cast<std::size_t>(&result - pass.results.data());
    auto it = position.find(result.action_id);
    return it == position.end() ? kUnknown : it->second;
  };
  const auto by_position = [&](const ir::ActionResult& a, const ir::ActionResult& b) {
    return position_of(a) < position_of(b);
  };
  // Most passes finish in plan order already; sorting then would only move every result.
  if (!ordered && !std::is_sorted(pass.results.begin(), pass.results.end(), by_position)) {
    std::stable_sort(pass.results.begin(), pass.results.end(), by_position);
  }

  ir::CostSummary cost;
  for (const ir::ActionResult& result : pass.results) {
    switch (result.status) {
      case ir::ActionStatus::succeeded: {
        ++cost.actions_executed;
        const std::size_t at = position_of(result);
        if (at != kUnknown && is_tool_call(pass.plan.actions[at])) ++cost.tool_calls;
        break;
      }
      case ir::ActionStatus::failed:
        ++cost.actions_executed;
        break;
      case ir::ActionStatus::rejected:
        ++cost.actions_rejected;
        break;
      case ir::ActionStatus::skipped:
        ++cost.actions_skipped;
        break;
      default:
        break;
    }
    if (result.duration_ms) cost.total_duration_ms += *result.duration_ms;
  }
  cost.retries = pass.retry_sum;
  return cost;
}

asio::awaitable<void> finish_entry(Pass& pass, SpanStatus status) {
  auto log = co_await pass.runtime.event_log->lock();
  log->finish_tracked_entry(pass.entry_id, status);
}

// Every action rejected with `message`, all-zero totals, the entry finished with error.
asio::awaitable<PassOutcome> refuse_whole(Pass& pass, const std::string& message) {
  PassOutcome outcome;
  outcome.result.proposal_id = pass.plan.id;
  for (const ir::Action& action : pass.plan.actions) {
    ir::ActionResult result = rejected_action_result(action.id, message);
    result.timestamp = now(pass.runtime.clock);
    outcome.result.results.push_back(std::move(result));
  }
  co_await finish_entry(pass, SpanStatus::error);
  co_return outcome;
}

}  // namespace

asio::awaitable<PassOutcome> execute_proposal_once(
    Runtime& runtime, const ir::ActionProposal& plan, std::optional<std::string_view> session_id,
    const std::optional<RuntimeScope>& scope,
    const std::optional<base::CancellationToken>& cancellation, bool keep_before_states) {
  Pass pass{runtime, plan, session_id, scope};
  pass.keep_before_states = keep_before_states;
  if (scope && scope->tenant_id && !scope->tenant_id->empty()) pass.tenant = scope->tenant_id;
  {
    const ReplanConfig config = co_await runtime.run_settings.replan_config.get();
    pass.replan_on_rejected = config.replan_on_rejected;
  }
  pass.trace_id = json::uuid_v4();
  {
    // The run's trace entry and its first event stand together.
    const EventEmitter emitter(runtime, plan.id);
    const events::ProposalReceived received{plan.source, plan.actions.size()};
    auto log = co_await emitter.log().lock();
    pass.entry_id = log->start_tracked_entry("proposal.execute", pass.trace_id, std::nullopt,
                                             EventData{{"proposal_id", Value(plan.id)}});
    emitter.emit_locked(*log, EventKind::proposal_received, received);
  }

  // Refusals of the whole plan.
  pass.settings = co_await read_action_settings(runtime, plan.actions);
  const std::optional<Capabilities>& capabilities = pass.settings.capabilities;
  if (capabilities && capabilities->max_actions &&
      plan.actions.size() > *capabilities->max_actions) {
    const std::string message =
        fmt::format("capability denied: proposal has {} actions, max allowed is {}",
                    plan.actions.size(), *capabilities->max_actions);
    co_return co_await refuse_whole(pass, message);
  }
  if (pass.tenant && !state::is_valid_tenant_id(*pass.tenant)) {
    const std::string message = state::InvalidTenantId(*pass.tenant).what();
    co_return co_await refuse_whole(pass, message);
  }

  pass.results.reserve(plan.actions.size());
  if (keep_before_states) pass.captured.reserve(plan.actions.size());
  const std::size_t position = runtime.state->journal_len();
  pass.budget = co_await runtime.governance.cost_budget.get();

  // The trace and the result of the action running in a sequential level.
  std::optional<ActionTrace> trace;
  ProcessedAction processed;
  for (const std::vector<std::size_t>& level : ir::build_action_dag(plan.actions)) {
    if (!pass.cancelled && cancellation && cancellation->is_cancelled()) pass.cancelled = true;
    if (pass.cancelled) {
      for (const std::size_t index : level) {
        ir::ActionResult result = cancelled_action_result(plan.actions[index].id, kCancelReason);
        result.timestamp = now(runtime.clock);
        pass.results.push_back(std::move(result));
      }
      continue;
    }
    if (pass.aborted || pass.budget_exhausted) {
      const std::string_view reason = pass.budget_exhausted ? kBudgetExceeded : kSkippedEarlierAbort;
      for (const std::size_t index : level) push_skipped(pass, plan.actions[index], reason);
      continue;
    }
    if (runs_concurrently(plan, level)) {
      co_await run_concurrent_level(pass, level);
      continue;
    }
    for (const std::size_t index : level) {
      if (!starts(pass, plan.actions[index])) continue;
      co_await run_traced(pass, index, trace, processed);
      finished(pass, plan.actions[index], processed);
    }
  }

  if (pass.aborted) co_await roll_back(pass, position);

  PassOutcome outcome;
  outcome.result.cost = order_and_total(pass);
  co_await finish_entry(pass, pass.aborted ? SpanStatus::error : SpanStatus::ok);
  outcome.result.proposal_id = plan.id;
  outcome.result.results = std::move(pass.results);

  if (runtime.run_settings.learning_enabled && runtime.attachments.memory_engine) {
    co_await distill_after_execution(runtime.attachments, EventEmitter(runtime, plan.id), plan, outcome.result.results,
                                     scope);
  }
  outcome.before_states = before_states_of(pass);
  co_return outcome;
}

}  // namespace kiv::engine
