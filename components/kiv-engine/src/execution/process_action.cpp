#include "execution/process_action.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/fork.hpp"
#include "kiv/base/timer.hpp"
#include "execution/action_results.hpp"
#include "execution/dispatch.hpp"
#include "execution/idempotency.hpp"
#include "execution/wall_time.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/engine/gates/policy.hpp"
#include "kiv/engine/runtime.hpp"
#include "kiv/engine/settings.hpp"
#include "kiv/engine/tools/tool_schemas.hpp"
#include "tools/validation.hpp"
#include "kiv/state/store.hpp"
#include "kiv/engine/execution/emitter.hpp"

namespace kiv::engine {
namespace {

using eventlog::EventData;
using eventlog::EventKind;
using json::Value;
namespace diag = base::diag;

constexpr std::string_view kProcessActionTarget = "kiv_engine::executor";

// A rejected result of `action` at the runtime clock's time, with its event.
boost::asio::awaitable<ProcessedAction> reject(Runtime& runtime, const ir::Action& action,
                                               std::string_view proposal_id, EventKind kind,
                                               std::string error, ActionTrace* entry) {
  const EventEmitter emitter(runtime, proposal_id, action.id);
  {
    auto log = emitter.log().try_lock();
    if (!log) log.emplace(co_await emitter.log().lock());
    if (entry != nullptr) entry->start(**log);
    emitter.emit_locked(**log, kind);
    if (entry != nullptr) entry->finish(**log, eventlog::SpanStatus::error);
  }
  ir::ActionResult result = rejected_action_result(action.id, std::move(error));
  result.timestamp = now(runtime.clock);
  co_return ProcessedAction{std::move(result), 0};
}

// Step 1: the first capability refusal, or nothing.
std::optional<std::string> capability_refusal(const Capabilities& caps, const ir::Action& action) {
  if (action.type == ir::ActionType::tool_call && action.tool &&
      !is_tool_allowed(caps, *action.tool)) {
    return fmt::format("capability denied: tool {} not allowed", base::utf8::quoted_excerpt(*action.tool));
  }
  auto state_key_refusal = [](std::string_view key) {
    return fmt::format("capability denied: state key {} not allowed", base::utf8::quoted_excerpt(key));
  };
  if (action.type == ir::ActionType::state_read || action.type == ir::ActionType::state_write) {
    if (auto it = action.parameters.find("key"); it != action.parameters.end()) {
      if (const std::string* key = it->second.get_string();
          key != nullptr && !is_state_key_allowed(caps, *key)) {
        return state_key_refusal(*key);
      }
    }
  }
  // Expected effects are state writes too.
  for (const auto& [key, value] : action.expected_effects) {
    if (!is_state_key_allowed(caps, key)) return state_key_refusal(key);
  }
  return std::nullopt;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += "; ";
    out += part;
  }
  return out;
}

bool deduplicates(const ir::Action& action) {
  return action.idempotent && action.invocation_mode == ir::ToolInvocationMode::one_shot;
}

// The attempt's deadline as a time limit, or nothing when there is none or it would overflow.
std::optional<base::Clock::Duration> time_limit(const ir::Action& action,
                                                base::Clock::Instant start) {
  if (!action.timeout_ms) return std::nullopt;
  using Rep = base::Clock::Duration::rep;
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  constexpr std::uint64_t kNsPerMs = 1'000'000;
  if (*action.timeout_ms > static_cast<std::uint64_t>(kMax) / kNsPerMs) return std::nullopt;
  const auto limit = base::Clock::Duration(static_cast<Rep>(*action.timeout_ms * kNsPerMs));
  if (start.time_since_epoch().count() > kMax - limit.count()) return std::nullopt;
  return limit;
}

// Sleeps `d` on the runtime's clock, saturating the deadline instead of overflowing.
boost::asio::awaitable<void> back_off(const base::Clock& clock, base::Clock::Duration d) {
  const auto start = clock.now();
  const auto room = base::Clock::Instant::max() - start;
  co_await base::sleep_until(clock, d > room ? base::Clock::Instant::max() : start + d);
}

bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

// The failure of an attempt whose body threw; cancellation of the caller propagates.
ToolOutcome attempt_failure(std::exception_ptr error, const ir::Action& action,
                            const std::optional<base::Clock::Duration>& limit) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const base::TimeoutError& e) {
    // Only this attempt's own limit is reported as the action's time-out; a time-out that
    // escaped from inside the body is an ordinary error of the body.
    if (limit && e.limit() == *limit) {
      return ToolOutcome::timed_out(fmt::format("action timed out after {}ms", *action.timeout_ms));
    }
    return ToolOutcome::failure(e.what());
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    return ToolOutcome::failure(e.what());
  } catch (const std::exception& e) {
    return ToolOutcome::failure(e.what());
  }
}

// The key under which a state change is reported: without the tenant's prefix.
std::string reported_key(const std::string& key, const std::optional<std::string>& prefix) {
  if (prefix && key.size() >= prefix->size() && key.compare(0, prefix->size(), *prefix) == 0) {
    return key.substr(prefix->size());
  }
  return key;
}

// At debug: a plan of thousands of actions says it thousands of times.
void emit_completed(const diag::Span* span, const ir::ActionResult& result) {
  if (!diag::enabled(diag::Level::debug, kProcessActionTarget)) return;
  const std::string status = json::write(result.status);
  const std::string_view status_name =
      std::string_view(status).substr(1, status.size() >= 2 ? status.size() - 2 : 0);
  if (result.duration_ms) {
    if (span != nullptr) {
      span->emit(diag::Level::debug, "action completed",
                 {{"status", status_name}, {"duration_ms", *result.duration_ms}});
    } else {
      diag::debug(kProcessActionTarget, "action completed",
                  {{"status", status_name}, {"duration_ms", *result.duration_ms}});
    }
  } else if (span != nullptr) {
    span->emit(diag::Level::debug, "action completed", {{"status", status_name}});
  } else {
    diag::debug(kProcessActionTarget, "action completed", {{"status", status_name}});
  }
}

// A refusal of steps 1 to 3: the event it appends and the result's error.
struct Refusal {
  EventKind kind;
  std::string message;
};

std::optional<Refusal> policy_refusal(const std::vector<PolicyViolation>& violations) {
  if (violations.empty()) return std::nullopt;
  std::vector<std::string> lines;
  for (const auto& v : violations) lines.push_back(fmt::format("policy {}: {}",
                                                               base::utf8::quoted_excerpt(v.policy), v.message));
  return Refusal{EventKind::policy_violation, join(lines)};
}

// Steps 1 and 2, and step 3 when it needs no wait. Returns false when step 3 is left to
// `refuse_or_pass` (the global policies' lock is busy, or the session's policies are asked);
// `refusal` is set when a step refused.
bool check_at_once(Runtime& runtime, const ActionSettings& settings, const ir::Action& action,
                   std::optional<std::string_view> session_id, std::unique_ptr<Refusal>& refusal) {
  // 1. Capabilities.
  if (settings.capabilities) {
    if (std::optional<std::string> message = capability_refusal(*settings.capabilities, action)) {
      refusal = std::make_unique<Refusal>(Refusal{EventKind::action_rejected, std::move(*message)});
      return true;
    }
  }
  // 2. Validation.
  std::vector<std::string> messages;
  for (auto& failure : validate_action(action, *runtime.state, settings.tools).errors) {
    messages.push_back(std::move(failure.message));
  }
  if (!messages.empty()) {
    refusal = std::make_unique<Refusal>(Refusal{EventKind::action_rejected, join(messages)});
    return true;
  }
  // 3. Policies: the global ones, then the session's.
  if (session_id) return false;
  if (!settings.global_policies) return true;
  auto policies = runtime.governance.policies->try_read();
  if (!policies) return false;
  if (std::optional<Refusal> found =
          policy_refusal(run_policy_checks(**policies, action, *runtime.state))) {
    refusal = std::make_unique<Refusal>(std::move(*found));
  }
  return true;
}

// Completes step 3 when `check_at_once` left it, and appends the refusal. True when refused
// (`done` then holds the rejected result).
boost::asio::awaitable<bool> refuse_or_pass(Runtime& runtime, const ActionSettings& settings,
                                            const ir::Action& action, std::string_view proposal_id,
                                            std::optional<std::string_view> session_id,
                                            std::unique_ptr<Refusal> refusal, bool decided,
                                            ActionTrace* entry, ProcessedAction& done) {
  if (!decided) {
    std::vector<PolicyViolation> violations;
    if (settings.global_policies) {
      auto policies = runtime.governance.policies->try_read();
      if (!policies) policies.emplace(co_await runtime.governance.policies->read());
      violations = run_policy_checks(**policies, action, *runtime.state);
    }
    if (session_id) {
      std::shared_ptr<PolicyList> session_policies;
      {
        auto sessions = co_await runtime.governance.session_policies->read();
        if (auto it = sessions->find(*session_id); it != sessions->end()) {
          session_policies = it->second;
        }
      }
      if (!session_policies) {
        done = co_await reject(
            runtime, action, proposal_id, EventKind::policy_violation,
            fmt::format("unknown session id {} — open one via Runtime::open_session before "
                        "executing under a session",
                        base::utf8::quoted_excerpt(*session_id)),
            entry);
        co_return true;
      }
      auto policies = co_await session_policies->read();
      for (auto& v : run_policy_checks(*policies, action, *runtime.state)) {
        violations.push_back(std::move(v));
      }
    }
    if (std::optional<Refusal> found = policy_refusal(violations)) {
      refusal = std::make_unique<Refusal>(std::move(*found));
    }
  }
  if (!refusal) co_return false;
  done = co_await reject(runtime, action, proposal_id, refusal->kind, std::move(refusal->message),
                         entry);
  co_return true;
}

// 4. Idempotent de-duplication: true when a stored success answers the action (`done` then
// holds it).
boost::asio::awaitable<bool> deduplicated(Runtime& runtime, const EventEmitter& emitter,
                                          const ir::Action& action,
                                          const std::optional<RuntimeScope>& scope,
                                          ActionTrace* entry, ProcessedAction& done) {
  const std::string key = action_key(action, scope);
  auto results = co_await runtime.idempotent_results.lock();
  auto it = results->find(key);
  if (it == results->end()) co_return false;
  const events::ActionDeduplicated payload{it->second.action_id};
  {
    auto log = emitter.log().try_lock();
    if (!log) log.emplace(co_await emitter.log().lock());
    if (entry != nullptr) entry->start(**log);
    emitter.emit_locked(**log, EventKind::action_deduplicated, payload);
  }
  done.result = it->second;
  done.result.action_id = action.id;
  done.result.timestamp = now(runtime.clock);
  done.result.duration_ms = 0.0;
  done.retries = 0;
  co_return true;
}

// 5 and 6: "action_executing" of attempt `k`, after "action_validated" (and the start of the
// tracked entry) for the first, under one hold of the log; the `try_` form returns false,
// appending nothing, when the log is busy.
void append_executing(eventlog::EventLog& log, const EventEmitter& emitter, std::uint64_t k,
                      ActionTrace* entry) {
  if (k == 1) {
    if (entry != nullptr) entry->start(log);
    emitter.emit_locked(log, EventKind::action_validated);
  }
  emitter.emit_locked(log, EventKind::action_executing);
}

bool try_append_executing(const EventEmitter& emitter, std::uint64_t k, ActionTrace* entry) {
  auto log = emitter.log().try_lock();
  if (!log) return false;
  append_executing(**log, emitter, k, entry);
  return true;
}

boost::asio::awaitable<void> emit_executing(const EventEmitter& emitter, std::uint64_t k,
                                            ActionTrace* entry) {
  auto log = co_await emitter.log().lock();
  append_executing(*log, emitter, k, entry);
}

// The back-off before attempt `k` (2 or more) and its "action_retrying".
boost::asio::awaitable<void> retry_pause(const base::Clock& clock,
                                         const std::optional<RetryPolicy>& retry_policy,
                                         const EventEmitter& emitter, std::uint64_t k) {
  co_await back_off(clock, retry_backoff(retry_policy, k - 1));
  const events::ActionRetrying payload{k};
  co_await emitter.emit(EventKind::action_retrying, payload);
}

// The closing events of an attempt, appended under one hold of the log.
struct ClosingEvents {
  EventKind kind = EventKind::action_failed;
  EventData data;
  std::optional<eventlog::Metering> metering;
  std::optional<EventData> changed;
  // Whether the tracked entry finishes with them.
  bool finish_entry = false;
};

void append_closing(eventlog::EventLog& log, const EventEmitter& emitter, ClosingEvents& events,
                    ActionTrace* entry) {
  if (events.metering) {
    emitter.append_metered_locked(log, events.kind, std::move(events.data), *events.metering);
  } else {
    emitter.append_locked(log, events.kind, std::move(events.data));
  }
  if (events.changed) emitter.append_locked(log, EventKind::state_changed, std::move(*events.changed));
  if (events.finish_entry) entry->finish(log, eventlog::SpanStatus::ok);
}

boost::asio::awaitable<void> emit_closing(const EventEmitter& emitter,
                                          std::unique_ptr<ClosingEvents> events,
                                          ActionTrace* entry) {
  auto log = co_await emitter.log().lock();
  append_closing(*log, emitter, *events, entry);
}

// The end of attempt `k` whose body answered `outcome` (step 7): a success writes the expected
// effects (one that cannot be written fails the attempt) and becomes `done`'s result; a failure
// leaves its error there. The closing events are appended at once when the log is free, else
// handed back in `pending`. Returns whether the attempt succeeded.
bool end_attempt(Runtime& runtime, const ActionSettings& settings, const ir::Action& action,
                 const std::optional<RuntimeScope>& scope, const EventEmitter& emitter,
                 ActionTrace* entry, std::uint64_t k, ToolOutcome outcome, std::size_t position,
                 double duration_ms, ProcessedAction& done,
                 std::unique_ptr<ClosingEvents>& pending) {
  ir::ValueMap changes;
  if (outcome.ok()) {
    try {
      const std::optional<std::string> tenant = scope ? scope->tenant_id : std::nullopt;
      state::TenantScope tenant_scope(*runtime.state, tenant);
      for (const auto& effect : action.expected_effects) {
        state::scoped_store_set(tenant_scope, effect.first, effect.second, action.id);
      }
      // Every key this attempt wrote, once, with the last value written. Writes that other
      // actions made meanwhile (a concurrent level, another run on a shared store) are theirs.
      std::optional<std::string> tenant_prefix;
      if (tenant && !tenant->empty()) tenant_prefix = state::tenant_prefix(*tenant);
      for (const auto& change : runtime.state->journal_since(position)) {
        if (change.action_id != action.id) continue;
        if (change.new_value) changes[reported_key(change.key, tenant_prefix)] = *change.new_value;
      }
      for (const auto& effect : action.expected_effects) changes[effect.first] = effect.second;
    } catch (const std::exception& e) {
      outcome = ToolOutcome::failure(e.what());
    }
  }

  ClosingEvents events;
  const bool ok = outcome.ok();
  Value output;
  if (!ok) {
    done.result.error = outcome.error();
    events.data = events::payload_data(events::ActionFailed{*done.result.error, k, false, action.tool});
  } else {
    output = std::move(outcome).value();
    events.kind = EventKind::action_succeeded;
    events.metering = eventlog::Metering{.duration_ms = duration_ms};
    if (const json::Array* items = output.get_array()) {
      events.data = events::payload_data(events::ActionSucceeded{true, action.tool, items->size()});
    } else {
      events.data = settings.succeeded_data(action.tool);
    }
    if (!changes.empty()) {
      events.changed = events::payload_data(events::StateChanged{{changes.begin(), changes.end()}});
    }
    // The entry ends with the action's last event, unless a stored result still follows.
    events.finish_entry = entry != nullptr && !deduplicates(action);
  }
  if (auto log = emitter.log().try_lock()) {
    append_closing(**log, emitter, events, entry);
  } else {
    pending = std::make_unique<ClosingEvents>(std::move(events));
  }
  if (!ok) return false;

  ir::ActionResult result;
  result.action_id = action.id;
  result.status = ir::ActionStatus::succeeded;
  result.output = std::move(output);
  result.state_changes = std::move(changes);
  result.duration_ms = duration_ms;
  result.timestamp = now(runtime.clock);
  done.result = std::move(result);
  return true;
}

// 8. The result of an action whose attempts all failed, from the last error kept in `result`.
void settle_failure(const Runtime& runtime, const ir::Action& action, ir::ActionResult& result) {
  std::optional<std::string> last_error = std::move(result.error);
  if (action.failure_behavior == ir::FailureBehavior::skip) {
    result = skipped_action_result(action.id, last_error ? *last_error : "all attempts exhausted");
  } else {
    result = ir::ActionResult{};
    result.action_id = action.id;
    result.status = ir::ActionStatus::failed;
    result.error = std::move(last_error);
  }
  result.timestamp = now(runtime.clock);
}

eventlog::SpanStatus span_status(ir::ActionStatus status) {
  switch (status) {
    case ir::ActionStatus::succeeded:
      return eventlog::SpanStatus::ok;
    case ir::ActionStatus::rejected:
    case ir::ActionStatus::failed:
      return eventlog::SpanStatus::error;
    default:
      return eventlog::SpanStatus::unset;
  }
}

// Finishes the tracked entry once the log is free.
boost::asio::awaitable<void> finish_entry_waiting(SharedEventLog& event_log, ActionTrace& entry,
                                                  ir::ActionStatus status) {
  auto log = co_await event_log.lock();
  entry.finish(*log, span_status(status));
}

// Finishes the tracked entry when the log is free; false when it is busy.
bool try_close_entry(SharedEventLog& event_log, ActionTrace* entry, ir::ActionStatus status) {
  if (entry == nullptr || entry->finished) return true;
  auto log = event_log.try_lock();
  if (!log) return false;
  entry->finish(**log, span_status(status));
  return true;
}

// The diagnostics span "action.process" of an action.
std::unique_ptr<diag::Span> action_span(const ir::Action& action) {
  const std::string_view type = action_type_span_name(action.type).substr(std::string_view("action.").size());
  const std::string_view tool = action.tool ? std::string_view(*action.tool) : "none";
  return std::make_unique<diag::Span>(
      diag::Span::Detached{}, kProcessActionTarget, "action.process",
      std::initializer_list<diag::Field>{
          {"action_id", action.id}, {"action_type", type}, {"tool", tool}});
}

// The body of one attempt: bounded by `limit` when there is one; else the executor's own call
// when nothing else is needed (`direct` then holds the executor); else the full dispatch.
boost::asio::awaitable<ToolOutcome> attempt_body(Runtime& runtime, const ir::Action& action,
                                                 const Value& params,
                                                 std::optional<std::string_view> session_id,
                                                 const std::optional<RuntimeScope>& scope,
                                                 const std::optional<base::Clock::Duration>& limit,
                                                 std::shared_ptr<ToolExecutor>& direct) {
  if (limit) {
    return base::with_timeout(runtime.clock,
                              dispatch_action(runtime, action, params, session_id, scope), *limit);
  }
  if (auto call = direct_executor_call(runtime, action, params, session_id, direct)) {
    return std::move(*call);
  }
  return dispatch_action(runtime, action, params, session_id, scope);
}

// `settle_direct_call` of `answer`, in place.
boost::asio::awaitable<void> settle_answer(Runtime& runtime, const ir::Action& action,
                                           const Value& params,
                                           std::optional<std::string_view> session_id,
                                           const std::optional<RuntimeScope>& scope,
                                           std::optional<ToolOutcome>& answer) {
  ToolOutcome settled =
      co_await settle_direct_call(runtime, action, params, session_id, scope, std::move(*answer));
  answer.emplace(std::move(settled));
}

// 9. Stores a succeeded idempotent result under its action key.
boost::asio::awaitable<void> record_result(Runtime& runtime, const ir::Action& action,
                                           const std::optional<RuntimeScope>& scope,
                                           const ir::ActionResult& result) {
  co_await record_idempotent_result(runtime, action_key(action, scope), result);
}

// The steps of `process_action`, with the tracked entry of `trace` when given, into `done`. Its
// locals are kept few, the rarer steps are coroutines of their own and the result lives with the
// caller, so that this frame stays small enough for the executor's frame recycling.
boost::asio::awaitable<void> run_action(Runtime& runtime, const ActionSettings& settings,
                                        const ir::Action& action, std::string_view proposal_id,
                                        std::optional<std::string_view> session_id,
                                        const std::optional<RuntimeScope>& scope,
                                        const diag::Span* given_span, ActionTrace* entry,
                                        ProcessedAction& done) {
  // The diagnostics span of a traced action, built only when a collector wants spans.
  std::unique_ptr<diag::Span> own_span;
  if (entry != nullptr && diag::detail::spans_wanted()) own_span = action_span(action);
  const diag::Span* span = own_span ? own_span.get() : given_span;
  done = ProcessedAction{};
  // 1 to 3.
  {
    std::unique_ptr<Refusal> refusal;
    const bool decided = check_at_once(runtime, settings, action, session_id, refusal);
    if ((!decided || refusal) &&
        co_await refuse_or_pass(runtime, settings, action, proposal_id, session_id,
                                std::move(refusal), decided, entry, done)) {
      co_return;
    }
  }
  const EventEmitter emitter(runtime, proposal_id, action.id);
  // 4.
  if (deduplicates(action) && co_await deduplicated(runtime, emitter, action, scope, entry, done)) {
    if (!try_close_entry(*runtime.event_log, entry, done.result.status)) {
      co_await finish_entry_waiting(*runtime.event_log, *entry, done.result.status);
    }
    co_return;
  }

  // 6 and 7. One copy of the parameters serves every attempt.
  const std::uint64_t attempts = attempt_count(action, settings.retry_policy);
  const Value params = action_parameters(action);
  bool succeeded = false;
  for (std::uint64_t k = 1; k <= attempts && !succeeded; ++k) {
    if (k >= 2) {
      co_await retry_pause(runtime.clock, settings.retry_policy, emitter, k);
      ++done.retries;
    }
    if (!try_append_executing(emitter, k, entry)) co_await emit_executing(emitter, k, entry);

    // One run of the body, bounded by the action's time limit. Exceptions escaping the body
    // become the attempt's error; cancellation of the caller propagates.
    const auto start = runtime.clock.now();
    const std::size_t position = runtime.state->journal_len();
    const std::optional<base::Clock::Duration> limit = time_limit(action, start);
    std::optional<ToolOutcome> answer;
    std::exception_ptr thrown;
    try {
      std::shared_ptr<ToolExecutor> direct;
      answer.emplace(co_await attempt_body(runtime, action, params, session_id, scope, limit, direct));
      if (direct) {
        classify_executor_answer(*answer);
        if (direct_answer_needs_settling(runtime.surface, *answer)) {
          co_await settle_answer(runtime, action, params, session_id, scope, answer);
        }
      }
    } catch (...) {
      thrown = std::current_exception();
    }
    if (!answer) answer.emplace(attempt_failure(thrown, action, limit));
    const double duration_ms =
        std::chrono::duration<double, std::milli>(runtime.clock.now() - start).count();
    std::unique_ptr<ClosingEvents> pending;
    succeeded = end_attempt(runtime, settings, action, scope, emitter, entry, k,
                            std::move(*answer), position, duration_ms, done, pending);
    if (pending) co_await emit_closing(emitter, std::move(pending), entry);
  }

  // 8.
  if (!succeeded) settle_failure(runtime, action, done.result);
  // 9.
  if (succeeded && deduplicates(action)) {
    co_await record_result(runtime, action, scope, done.result);
  }
  // 10.
  emit_completed(span, done.result);
  if (!try_close_entry(*runtime.event_log, entry, done.result.status)) {
    co_await finish_entry_waiting(*runtime.event_log, *entry, done.result.status);
  }
}

}  // namespace

std::string_view action_type_span_name(ir::ActionType type) {
  // One per process, as the built-in tools (builtin_tools.cpp).
  static constinit base::PerProcess<std::array<std::string, 4>> names;
  return names
      .get([] {
        std::array<std::string, 4> made;
        for (const ir::ActionType each : {ir::ActionType::tool_call, ir::ActionType::state_write,
                                          ir::ActionType::state_read, ir::ActionType::assertion}) {
          ir::Action probe;
          probe.type = each;
          made.at(static_cast<std::size_t>(each)) = action_span_name(probe);
        }
        return made;
      })
      .at(static_cast<std::size_t>(type));
}

std::string action_span_name(const ir::Action& action) {
  const std::string type = json::write(action.type);
  // The type's JSON text without its quotes.
  return "action." + type.substr(1, type.size() - 2);
}

eventlog::EventData ActionSettings::succeeded_data(const std::optional<std::string>& tool) const {
  if (tool) {
    if (auto it = succeeded_by_tool.find(*tool); it != succeeded_by_tool.end()) return it->second;
    return events::payload_data(events::ActionSucceeded{true, tool, std::nullopt});
  }
  return succeeded_without_tool;
}

void ToolSnapshot::add(const RegisteredToolSchema& tool) {
  if (!tools_.contains(tool.schema.name)) tools_.emplace(tool.schema.name, tool);
}

const RegisteredToolSchema* ToolSnapshot::find_tool(std::string_view name) const {
  const auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : &it->second;
}

boost::asio::awaitable<ActionSettings> read_action_settings(Runtime& runtime,
                                                            std::span<const ir::Action> actions) {
  ActionSettings settings;
  settings.succeeded_without_tool = events::payload_data(events::ActionSucceeded{});
  for (const ir::Action& action : actions) {
    if (action.tool && !settings.succeeded_by_tool.contains(*action.tool)) {
      settings.succeeded_by_tool.emplace(
          *action.tool, events::payload_data(events::ActionSucceeded{true, action.tool, std::nullopt}));
    }
  }
  settings.capabilities = co_await runtime.governance.capabilities.get();
  settings.retry_policy = co_await runtime.run_settings.retry_policy.get();
  {
    auto tools = co_await runtime.surface.tools->read();
    for (const ir::Action& action : actions) {
      if (!action.tool) continue;
      if (const RegisteredToolSchema* tool = tools->find_tool(*action.tool)) {
        settings.tools.add(*tool);
      }
    }
  }
  {
    auto policies = co_await runtime.governance.policies->read();
    settings.global_policies = !policies->empty();
  }
  co_return settings;
}

boost::asio::awaitable<ProcessedAction> process_action(
    Runtime& runtime, const ir::Action& action, std::string_view proposal_id,
    std::optional<std::string_view> session_id, const std::optional<RuntimeScope>& scope,
    const diag::Span* span) {
  const ActionSettings settings = co_await read_action_settings(runtime, std::span(&action, 1));
  ProcessedAction done;
  co_await run_action(runtime, settings, action, proposal_id, session_id, scope, span, nullptr,
                      done);
  co_return done;
}

ActionTrace::ActionTrace(const ir::Action& action, std::optional<std::string_view> trace_id,
                         std::optional<std::string_view> parent_span_id)
    : name(action_type_span_name(action.type)), trace_id(trace_id.value_or("")),
      parent_span_id(parent_span_id), attributes{{"action_id", Value(action.id)}} {
  if (action.tool) attributes.emplace("tool", Value(*action.tool));
}

void ActionTrace::start(eventlog::EventLog& log) {
  if (started) return;
  position = log.start_tracked_entry_at(name, trace_id, parent_span_id, std::move(attributes));
  started = true;
}

void ActionTrace::finish(eventlog::EventLog& log, eventlog::SpanStatus status) {
  start(log);
  log.finish_tracked_entry_at(position, status);
  finished = true;
}

boost::asio::awaitable<void> run_pass_action(Runtime& runtime, const ActionSettings& settings,
                                             const ir::Action& action, std::string_view proposal_id,
                                             std::optional<std::string_view> session_id,
                                             const std::optional<RuntimeScope>& scope,
                                             ActionTrace& trace, ProcessedAction& out) {
  return run_action(runtime, settings, action, proposal_id, session_id, scope, nullptr, &trace,
                    out);
}

boost::asio::awaitable<TracedAction> run_action_traced(
    Runtime& runtime, const ir::Action& action, std::size_t index, std::string_view proposal_id,
    std::optional<std::string_view> session_id, const std::optional<RuntimeScope>& scope,
    std::optional<std::string_view> trace_id, std::optional<std::string_view> parent_span_id) {
  const ActionSettings settings = co_await read_action_settings(runtime, std::span(&action, 1));
  ActionTrace trace(action, trace_id, parent_span_id);
  ProcessedAction done;
  co_await run_pass_action(runtime, settings, action, proposal_id, session_id, scope, trace, done);
  co_return TracedAction{std::move(done.result), done.retries, index};
}

}  // namespace kiv::engine
