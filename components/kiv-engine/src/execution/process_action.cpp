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
#include "kiv/base/timer.hpp"
#include "execution/action_results.hpp"
#include "execution/dispatch.hpp"
#include "execution/idempotency.hpp"
#include "kiv/engine/gates/policy.hpp"
#include "kiv/engine/runtime.hpp"
#include "kiv/engine/settings.hpp"
#include "kiv/engine/tools/tool_schemas.hpp"
#include "tools/validation.hpp"
#include "kiv/state/store.hpp"
#include "execution/emitter.hpp"

namespace kiv::engine {
namespace {

using eventlog::EventData;
using eventlog::EventKind;
using json::Value;
namespace diag = base::diag;

constexpr std::string_view kTarget = "kiv_engine::executor";

json::Timestamp now(const Runtime& runtime) { return runtime.clock.system_now(); }

// The tracked entry of an action run in a trace. It is started under the same hold of the log as
// the action's first event and, where it can be, finished under the hold of its last one.
struct TraceEntry {
  std::string_view name;
  std::string_view trace_id;
  std::optional<std::string_view> parent_span_id;
  EventData attributes;
  std::string id;  // once started
  bool started = false;
  bool finished = false;

  // Both under a hold of the log.
  void start(eventlog::EventLog& log) {
    if (started) return;
    std::optional<std::string> parent;
    if (parent_span_id) parent.emplace(*parent_span_id);
    id = log.start_tracked_entry(name, trace_id, std::move(parent), std::move(attributes));
    started = true;
  }
  void finish(eventlog::EventLog& log, eventlog::SpanStatus status) {
    start(log);
    log.finish_tracked_entry(id, status);
    finished = true;
  }
};

// A rejected result of `action` at the runtime clock's time, with its event.
boost::asio::awaitable<ProcessedAction> reject(Runtime& runtime, const ir::Action& action,
                                               std::string_view proposal_id, EventKind kind,
                                               std::string error, TraceEntry* entry) {
  const EventEmitter emitter(runtime, proposal_id, action.id);
  {
    auto log = emitter.log().try_lock();
    if (!log) log.emplace(co_await emitter.log().lock());
    if (entry != nullptr) entry->start(**log);
    emitter.emit_locked(**log, kind);
    if (entry != nullptr) entry->finish(**log, eventlog::SpanStatus::error);
  }
  ir::ActionResult result = rejected_action_result(action.id, std::move(error));
  result.timestamp = now(runtime);
  co_return ProcessedAction{std::move(result), 0};
}

// Step 1: the first capability refusal, or nothing.
std::optional<std::string> capability_refusal(const Capabilities& caps, const ir::Action& action) {
  if (action.type == ir::ActionType::tool_call && action.tool &&
      !is_tool_allowed(caps, *action.tool)) {
    return fmt::format("capability denied: tool '{}' not allowed", *action.tool);
  }
  auto state_key_refusal = [](std::string_view key) {
    return fmt::format("capability denied: state key '{}' not allowed", key);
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

// The failure text of an attempt whose body threw; cancellation of the caller propagates.
std::string attempt_failure(std::exception_ptr error, const ir::Action& action,
                            const std::optional<base::Clock::Duration>& limit) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const base::TimeoutError& e) {
    // Only this attempt's own limit is reported as the action's time-out; a time-out that
    // escaped from inside the body is an ordinary error of the body.
    if (limit && e.limit() == *limit) {
      return fmt::format("action timed out after {}ms", *action.timeout_ms);
    }
    return e.what();
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The key under which a state change is reported: without the tenant's prefix.
std::string reported_key(const std::string& key, const std::optional<std::string>& prefix) {
  if (prefix && key.size() >= prefix->size() && key.compare(0, prefix->size(), *prefix) == 0) {
    return key.substr(prefix->size());
  }
  return key;
}

void emit_completed(const diag::Span* span, const ir::ActionResult& result) {
  if (span == nullptr && !diag::detail::any_collector()) return;
  const std::string status = json::write(result.status);
  const std::string_view status_name =
      std::string_view(status).substr(1, status.size() >= 2 ? status.size() - 2 : 0);
  if (result.duration_ms) {
    if (span != nullptr) {
      span->emit(diag::Level::info, "action completed",
                 {{"status", status_name}, {"duration_ms", *result.duration_ms}});
    } else {
      diag::info(kTarget, "action completed",
                 {{"status", status_name}, {"duration_ms", *result.duration_ms}});
    }
  } else if (span != nullptr) {
    span->emit(diag::Level::info, "action completed", {{"status", status_name}});
  } else {
    diag::info(kTarget, "action completed", {{"status", status_name}});
  }
}

boost::asio::awaitable<ProcessedAction> process(Runtime& runtime, const ActionSettings& settings,
                                                const ir::Action& action,
                                                std::string_view proposal_id,
                                                std::optional<std::string_view> session_id,
                                                const std::optional<RuntimeScope>& scope,
                                                const diag::Span* span, TraceEntry* entry) {
  const EventEmitter emitter(runtime, proposal_id, action.id);
  // 1. Capabilities.
  std::optional<std::string> refusal;
  if (settings.capabilities) refusal = capability_refusal(*settings.capabilities, action);
  if (refusal) {
    co_return co_await reject(runtime, action, proposal_id, EventKind::action_rejected,
                              std::move(*refusal), entry);
  }

  // 2. Validation.
  {
    std::vector<std::string> messages;
    for (auto& failure : validate_action(action, *runtime.state, settings.tools).errors) {
      messages.push_back(std::move(failure.message));
    }
    if (!messages.empty()) {
      co_return co_await reject(runtime, action, proposal_id, EventKind::action_rejected,
                                join(messages), entry);
    }
  }

  // 3. Policies: the global ones, then the session's.
  {
    std::vector<PolicyViolation> violations;
    if (settings.global_policies) {
      auto policies = runtime.policies->try_read();
      if (!policies) policies.emplace(co_await runtime.policies->read());
      violations = run_policy_checks(**policies, action, *runtime.state);
    }
    if (session_id) {
      std::shared_ptr<PolicyList> session_policies;
      {
        auto sessions = co_await runtime.session_policies->read();
        if (auto it = sessions->find(*session_id); it != sessions->end()) {
          session_policies = it->second;
        }
      }
      if (!session_policies) {
        co_return co_await reject(
            runtime, action, proposal_id, EventKind::policy_violation,
            fmt::format("unknown session id '{}' — open one via Runtime::open_session before "
                        "executing under a session",
                        *session_id),
            entry);
      }
      auto policies = co_await session_policies->read();
      for (auto& v : run_policy_checks(*policies, action, *runtime.state)) {
        violations.push_back(std::move(v));
      }
    }
    if (!violations.empty()) {
      std::vector<std::string> lines;
      for (const auto& v : violations) lines.push_back(fmt::format("policy '{}': {}", v.policy, v.message));
      co_return co_await reject(runtime, action, proposal_id, EventKind::policy_violation,
                                join(lines), entry);
    }
  }

  // 4. Idempotent de-duplication.
  if (deduplicates(action)) {
    const std::string key = action_key(action, scope);
    auto results = co_await runtime.idempotent_results.lock();
    if (auto it = results->find(key); it != results->end()) {
      const events::ActionDeduplicated payload{it->second.action_id};
      auto log = emitter.log().try_lock();
      if (!log) log.emplace(co_await emitter.log().lock());
      if (entry != nullptr) entry->start(**log);
      emitter.emit_locked(**log, EventKind::action_deduplicated, payload);
      ir::ActionResult result = it->second;
      result.action_id = action.id;
      result.timestamp = now(runtime);
      result.duration_ms = 0.0;
      co_return ProcessedAction{std::move(result), 0};
    }
  }

  // 5. "action_validated" is appended with the first attempt's "action_executing".
  // 6. Attempts and back-off.
  const std::optional<RetryPolicy>& retry_policy = settings.retry_policy;
  const std::uint64_t attempts = attempt_count(action, retry_policy);
  // One copy of the parameters serves every attempt.
  const Value params = action_parameters(action);

  std::optional<std::string> tenant_prefix;
  if (scope && scope->tenant_id && !scope->tenant_id->empty()) {
    tenant_prefix = state::tenant_prefix(*scope->tenant_id);
  }

  // 7.
  std::uint32_t retries = 0;
  std::optional<std::string> last_error;
  std::optional<ir::ActionResult> succeeded;
  for (std::uint64_t k = 1; k <= attempts && !succeeded; ++k) {
    if (k >= 2) {
      co_await back_off(runtime.clock, retry_backoff(retry_policy, k - 1));
      const events::ActionRetrying payload{k};
      co_await emitter.emit(EventKind::action_retrying, payload);
      ++retries;
    }
    {
      auto log = emitter.log().try_lock();
      if (!log) log.emplace(co_await emitter.log().lock());
      if (k == 1) {
        if (entry != nullptr) entry->start(**log);
        emitter.emit_locked(**log, EventKind::action_validated);
      }
      emitter.emit_locked(**log, EventKind::action_executing);
    }

    // One run of the body, bounded by the action's time limit. Exceptions escaping the body
    // become the attempt's error; cancellation of the caller propagates.
    const auto start = runtime.clock.now();
    const std::size_t position = runtime.state->journal_len();
    const std::optional<base::Clock::Duration> limit = time_limit(action, start);
    std::optional<ToolOutcome> answer;
    std::exception_ptr thrown;
    try {
      if (limit) {
        answer.emplace(co_await base::with_timeout(
            runtime.clock, dispatch_action(runtime, action, params, session_id, scope), *limit));
      } else {
        answer.emplace(co_await dispatch_action(runtime, action, params, session_id, scope));
      }
    } catch (...) {
      thrown = std::current_exception();
    }
    ToolOutcome outcome = answer ? std::move(*answer)
                                 : ToolOutcome::failure(attempt_failure(thrown, action, limit));
    const double duration_ms =
        std::chrono::duration<double, std::milli>(runtime.clock.now() - start).count();

    // The expected effects are written as part of a successful attempt; one that cannot be
    // written fails it.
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
        for (const auto& change : runtime.state->journal_since(position)) {
          if (change.action_id != action.id) continue;
          if (change.new_value) changes[reported_key(change.key, tenant_prefix)] = *change.new_value;
        }
        for (const auto& effect : action.expected_effects) changes[effect.first] = effect.second;
      } catch (const std::exception& e) {
        outcome = ToolOutcome::failure(e.what());
      }
    }

    if (!outcome.ok()) {
      last_error = outcome.error();
      const events::ActionFailed payload{*last_error, k, false, action.tool};
      if (!emitter.try_emit(EventKind::action_failed, payload)) {
        co_await emitter.emit(EventKind::action_failed, payload);
      }
      continue;
    }

    Value output = std::move(outcome).value();
    {
      const eventlog::Metering metering{.duration_ms = duration_ms};
      eventlog::EventData succeeded_data;
      if (const json::Array* items = output.get_array()) {
        succeeded_data = events::payload_data(events::ActionSucceeded{true, action.tool, items->size()});
      } else {
        succeeded_data = settings.succeeded_data(action.tool);
      }
      std::optional<eventlog::EventData> changed_data;
      if (!changes.empty()) {
        changed_data = events::payload_data(events::StateChanged{{changes.begin(), changes.end()}});
      }
      // The entry ends with the action's last event, unless a stored result still follows.
      const bool finish_entry = entry != nullptr && !deduplicates(action);
      auto log = emitter.log().try_lock();
      if (!log) log.emplace(co_await emitter.log().lock());
      emitter.append_metered_locked(**log, EventKind::action_succeeded, std::move(succeeded_data),
                                    metering);
      if (changed_data) {
        emitter.append_locked(**log, EventKind::state_changed, std::move(*changed_data));
      }
      if (finish_entry) entry->finish(**log, eventlog::SpanStatus::ok);
    }

    ir::ActionResult result;
    result.action_id = action.id;
    result.status = ir::ActionStatus::succeeded;
    result.output = std::move(output);
    result.state_changes = std::move(changes);
    result.duration_ms = duration_ms;
    result.timestamp = now(runtime);
    succeeded = std::move(result);
  }

  // 8.
  ir::ActionResult result;
  if (succeeded) {
    result = std::move(*succeeded);
  } else if (action.failure_behavior == ir::FailureBehavior::skip) {
    result = skipped_action_result(action.id, last_error ? *last_error : "all attempts exhausted");
    result.timestamp = now(runtime);
  } else {
    result.action_id = action.id;
    result.status = ir::ActionStatus::failed;
    result.error = last_error;
    result.timestamp = now(runtime);
  }

  // 9.
  if (deduplicates(action) && result.status == ir::ActionStatus::succeeded) {
    co_await record_idempotent_result(runtime, action_key(action, scope), result);
  }

  // 10.
  emit_completed(span, result);
  co_return ProcessedAction{std::move(result), retries};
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

}  // namespace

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
  settings.capabilities = co_await runtime.capabilities.get();
  settings.retry_policy = co_await runtime.retry_policy.get();
  {
    auto tools = co_await runtime.tools->read();
    for (const ir::Action& action : actions) {
      if (!action.tool) continue;
      if (const RegisteredToolSchema* tool = tools->find_tool(*action.tool)) {
        settings.tools.add(*tool);
      }
    }
  }
  {
    auto policies = co_await runtime.policies->read();
    settings.global_policies = !policies->empty();
  }
  co_return settings;
}

boost::asio::awaitable<ProcessedAction> process_action(
    Runtime& runtime, const ir::Action& action, std::string_view proposal_id,
    std::optional<std::string_view> session_id, const std::optional<RuntimeScope>& scope,
    const diag::Span* span) {
  const ActionSettings settings = co_await read_action_settings(runtime, std::span(&action, 1));
  co_return co_await process(runtime, settings, action, proposal_id, session_id, scope, span,
                             nullptr);
}

boost::asio::awaitable<TracedAction> run_pass_action(
    Runtime& runtime, const ActionSettings& settings, const ir::Action& action, std::size_t index,
    std::string_view proposal_id, std::optional<std::string_view> session_id,
    const std::optional<RuntimeScope>& scope, std::optional<std::string_view> trace_id,
    std::optional<std::string_view> parent_span_id) {
  // The span names of the action types, made once.
  static const std::array<std::string, 4> kSpanNames = [] {
    std::array<std::string, 4> names;
    for (const ir::ActionType type : {ir::ActionType::tool_call, ir::ActionType::state_write,
                                      ir::ActionType::state_read, ir::ActionType::assertion}) {
      ir::Action probe;
      probe.type = type;
      names.at(static_cast<std::size_t>(type)) = action_span_name(probe);
    }
    return names;
  }();
  const std::string& span_name = kSpanNames.at(static_cast<std::size_t>(action.type));

  TraceEntry entry{span_name, trace_id.value_or(""), parent_span_id,
                   EventData{{"action_id", Value(action.id)}}};
  if (action.tool) entry.attributes.emplace("tool", Value(*action.tool));

  // The diagnostics span and its fields are built only when a collector listens.
  std::optional<diag::Span> span;
  if (diag::detail::any_collector()) {
    const std::string_view type = std::string_view(span_name).substr(std::string_view("action.").size());
    const std::string_view tool = action.tool ? std::string_view(*action.tool) : "none";
    span.emplace(diag::Span::Detached{}, kTarget, "action.process",
                 std::initializer_list<diag::Field>{
                     {"action_id", action.id}, {"action_type", type}, {"tool", tool}});
  }
  ProcessedAction processed = co_await process(runtime, settings, action, proposal_id, session_id,
                                               scope, span ? &*span : nullptr, &entry);

  if (!entry.finished) {
    auto log = runtime.event_log->try_lock();
    if (!log) log.emplace(co_await runtime.event_log->lock());
    entry.finish(**log, span_status(processed.result.status));
  }
  co_return TracedAction{std::move(processed.result), processed.retries, index};
}

boost::asio::awaitable<TracedAction> run_action_traced(
    Runtime& runtime, const ir::Action& action, std::size_t index, std::string_view proposal_id,
    std::optional<std::string_view> session_id, const std::optional<RuntimeScope>& scope,
    std::optional<std::string_view> trace_id, std::optional<std::string_view> parent_span_id) {
  const ActionSettings settings = co_await read_action_settings(runtime, std::span(&action, 1));
  co_return co_await run_pass_action(runtime, settings, action, index, proposal_id, session_id,
                                     scope, trace_id, parent_span_id);
}

}  // namespace kiv::engine
