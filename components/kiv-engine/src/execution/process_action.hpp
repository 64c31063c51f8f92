// Processing of one action of a proposal: the checks that decide whether it may run, idempotent
// de-duplication, the attempts of its body with back-off and time limits, its expected effects,
// and the events of every step.
//
// `process_action` never fails: every refusal and every failure becomes the `ActionResult`.
// Steps, in order (each appends its event to the runtime's event log with the action's id and
// the given proposal id):
//   1. capabilities: a tool_call's tool (`is_tool_allowed`), the string "key" of a state_read or
//      state_write, and every key of `expected_effects` (`is_state_key_allowed`); a refusal
//      appends "action_rejected" and yields "capability denied: tool '{}' not allowed" or
//      "capability denied: state key '{}' not allowed";
//   2. validation (`validate_action` against the registered tools and the store): messages
//      joined with "; ", "action_rejected";
//   3. global then session policies: "policy_violation"; an unknown session id is refused with
//      "unknown session id '{}' — open one via Runtime::open_session before executing under a
//      session";
//   4. an `idempotent` "one_shot" action whose action key (`action_key`) holds a stored success
//      is answered from it ("action_deduplicated" {"cached_action_id"}), duration 0, 0 retries;
//   5. "action_validated";
//   6. attempts (`attempt_count`, back-off `retry_backoff` on the runtime's clock before each
//      retry, "action_retrying" {"attempt"}), each "action_executing" and then the body
//      (`dispatch_action`), bounded by `timeout_ms`: a body still running at the deadline is
//      cancelled and the attempt fails with "action timed out after {}ms". A failed attempt
//      appends "action_failed" {"error", "attempt", "tool"?, "ok": false};
//   7. on success: the expected effects are written under the scope's tenant, then the metered
//      "action_succeeded" {"tool"?, "ok": true, "result_count"? (array outputs), "duration_ms"}
//      and, when something changed, "state_changed" {"changes"}. `state_changes` holds every key
//      this attempt wrote (the body's writes from the store journal and the expected effects),
//      each once, with the last value written, named as the action names it (a tenant's prefix
//      removed);
//   8. without a success: status skipped (failure behaviour skip; the last error, or "all
//      attempts exhausted") or failed (the last error);
//   9. a succeeded idempotent one-shot result is stored under its action key and appended to the
//      idempotency journal (execution/idempotency.hpp).
//
// Settings: `process_action` and `run_action_traced` read the runtime's settings for the action
// (`read_action_settings`) when they start; a pass reads them once for all its actions and gives
// them to `run_pass_action`.
//
// Locks: each check takes its lock, reads and releases it; no lock is held while the body, a
// back-off or a rate-limit wait runs. `idempotent_results` is held while the dedup event is
// appended (it comes before the event log in the lock order).
//
// Lifetime: the runtime, the action and the texts are borrowed until the returned awaitable
// completes (co_await it at once, or keep them alive while it runs). Cancelling the caller
// (Asio per-operation cancellation) cancels a running body or back-off and propagates as
// operation_aborted; nothing further is recorded for that action then.
//
// Thread safety: any number of actions may be processed at once on one runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/diag.hpp"
#include "kiv/engine/scope.hpp"
#include "kiv/engine/settings.hpp"
#include "kiv/engine/tools/tool_schemas.hpp"
#include "kiv/eventlog/event.hpp"
#include "kiv/eventlog/event_log.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/ir/result.hpp"

namespace kiv::engine {

class Runtime;

// What processing one action yields.
struct ProcessedAction {
  ir::ActionResult result;
  // Attempts started after the first; 0 for a rejected or de-duplicated action.
  std::uint32_t retries = 0;

  bool operator==(const ProcessedAction&) const = default;
};

// `span`, when given, is the caller's diagnostic span of this action ("action.process"); the
// closing "action completed" event (fields status and duration_ms) is emitted inside it, and
// otherwise inside the calling thread's current span.
boost::asio::awaitable<ProcessedAction> process_action(
    Runtime& runtime, const ir::Action& action, std::string_view proposal_id,
    std::optional<std::string_view> session_id, const std::optional<RuntimeScope>& scope,
    const base::diag::Span* span = nullptr);

// `process_action` of one action of a concurrently run level, with the action's trace span.
struct TracedAction {
  ir::ActionResult result;
  std::uint32_t retries = 0;
  // The index given, so that the caller can put the results back in order.
  std::size_t index = 0;

  bool operator==(const TracedAction&) const = default;
};

// Runs `process_action` inside the diagnostic span "action.process" (target
// "kiv_engine::executor", fields action_id, action_type, tool or "none") with the tracked entry
// "action." + the action's type (e.g. "action.tool_call") in `trace_id` under `parent_span_id`,
// with the attributes {"action_id", "tool"?}: the entry starts along with the action's first
// event and finishes, once the action is done, with status ok for succeeded, error for rejected
// and failed, unset otherwise. Without a trace id the tracked entry is made with an empty trace
// id.
boost::asio::awaitable<TracedAction> run_action_traced(
    Runtime& runtime, const ir::Action& action, std::size_t index, std::string_view proposal_id,
    std::optional<std::string_view> session_id, const std::optional<RuntimeScope>& scope,
    std::optional<std::string_view> trace_id, std::optional<std::string_view> parent_span_id);

// The span name of an action: "action." followed by its type's name.
std::string action_span_name(const ir::Action& action);

// `action_span_name` of an action of `type`, made once per process.
std::string_view action_type_span_name(ir::ActionType type);

// The registered tools a set of actions names, copied out of the runtime's registry.
class ToolSnapshot final : public ToolSchemaLookup {
 public:
  // Copies `tool` in unless a tool of its name is already held.
  void add(const RegisteredToolSchema& tool);
  const RegisteredToolSchema* find_tool(std::string_view name) const override;

 private:
  std::map<std::string, RegisteredToolSchema, std::less<>> tools_;
};

// The runtime's settings that the checks and attempts of actions read, read once: changes made
// afterwards apply to actions run with settings read later (a pass reads them when it starts).
struct ActionSettings {
  std::optional<Capabilities> capabilities;
  std::optional<RetryPolicy> retry_policy;
  // The registered tools the actions name.
  ToolSnapshot tools;
  // Whether the global policy list held a policy; when it held none, no global policy is asked.
  bool global_policies = true;

  // The data of "action_succeeded" for an output that is not an array, by tool: the same for
  // every action of a tool, so made once.
  std::map<std::string, eventlog::EventData, std::less<>> succeeded_by_tool;
  eventlog::EventData succeeded_without_tool;
  eventlog::EventData succeeded_data(const std::optional<std::string>& tool) const;
};

// The settings for `actions`, each read under its lock.
boost::asio::awaitable<ActionSettings> read_action_settings(Runtime& runtime,
                                                            std::span<const ir::Action> actions);

// The tracked entry of one action run in a trace (as `run_action_traced` makes it): started under
// the same hold of the log as the action's first event and, where it can be, finished under the
// hold of its last one. One per action run; `start` and `finish` are called with the log held.
struct ActionTrace {
  ActionTrace(const ir::Action& action, std::optional<std::string_view> trace_id,
              std::optional<std::string_view> parent_span_id);
  void start(eventlog::EventLog& log);
  void finish(eventlog::EventLog& log, eventlog::SpanStatus status);

  std::string_view name;
  std::string_view trace_id;
  std::optional<std::string_view> parent_span_id;
  eventlog::EventData attributes;
  std::size_t position = 0;  // in the log's spans, once started
  bool started = false;
  bool finished = false;
};

// `run_action_traced` with settings read beforehand, into `out`: the caller keeps the result
// and the trace, so that the coroutine's frame stays small. Everything is borrowed until the
// awaitable completes.
boost::asio::awaitable<void> run_pass_action(Runtime& runtime, const ActionSettings& settings,
                                             const ir::Action& action, std::string_view proposal_id,
                                             std::optional<std::string_view> session_id,
                                             const std::optional<RuntimeScope>& scope,
                                             ActionTrace& trace, ProcessedAction& out);

}  // namespace kiv::engine
