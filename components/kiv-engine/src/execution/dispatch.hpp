// One attempt of one action: the built-in action types and the routing of tool calls over the
// built-in tool table (builtin_tools.hpp) and the installed tool executor.
//
// `dispatch_action` yields the action's output (a JSON value) or its error text:
// - "state_read" {"key"}: the stored value, null when absent;
// - "state_write" {"key", "value"?}: stores the value (null when absent) under the action's id and
//   yields "written: {key}";
// - "assertion" {"key", "expected"?}: compares the stored value (null when absent) with the
//   expected one by JSON equality (numbers only within one class: 1 and 1.0 differ) and yields
//   {"asserted": key, "value": stored} or fails with
//   "assertion failed: state['{}'] = {}, expected {}" (values as compact JSON);
// - "tool_call": "streaming" and "long_running" calls wait for the tool's rate limit, start the
//   executor's detached invocation and register it (kiv/engine/services/tool_handles.hpp), yielding
//   {"tool_handle": id, "status": "running"} at once. One-shot calls are answered from the result
//   cache when it holds a live result (no rate-limit wait), else wait for the rate limit and go,
//   first rule wins, to: "memory.consolidate" (the memory engine's consolidation, with its
//   "consolidated" / "candidate_promoted" / "candidate_rejected" events); the inference service
//   for "classify", "infer", "embed", "transcribe", "synthesize" and "infer.grounded" (sent as
//   "infer") when one is attached; the tool executor when one is installed (a failure with
//   `ErrorCode::unknown_tool` passes the call on); the basic file tools; otherwise
//   "no handler for tool '{}'". Results of the inference service, the executor and the file tools
//   are stored in the result cache for tools with a time to live.
// State keys are read and written in the scope's tenant ("tenant:{id}:{key}").
//
// Every wait is cancellable; cancelling releases whatever lock is held. Work already done (a
// write, a started detached invocation, a consolidation) stays done. No runtime lock is held
// while the executor, the inference service or a file tool runs.
//
// Lifetime: arguments are borrowed until the returned awaitable completes or is destroyed.
// Thread safety: any number of dispatches may run at once on one runtime.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kiv/engine/scope.hpp"
#include "kiv/engine/tool_executor.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/json/value.hpp"

namespace kiv::engine {

class Runtime;
struct ToolSurface;

boost::asio::awaitable<ToolOutcome> dispatch_action(Runtime& runtime, const ir::Action& action,
                                                    std::optional<std::string_view> session_id,
                                                    const std::optional<RuntimeScope>& scope);

// The same with the action's parameters already made into one JSON object (`action_parameters`),
// so that the attempts of an action share one copy; `params` is borrowed like the rest.
boost::asio::awaitable<ToolOutcome> dispatch_action(Runtime& runtime, const ir::Action& action,
                                                    const json::Value& params,
                                                    std::optional<std::string_view> session_id,
                                                    const std::optional<RuntimeScope>& scope);

// The action's parameters as one JSON object.
json::Value action_parameters(const ir::Action& action);

// The executor's own call, for a one-shot tool call that needs nothing before it (no result
// cache to consult, no rate limit to wait for, no built-in ahead of the executor) on a runtime
// with an executor, which is kept in `executor` while the call runs: the same call that
// `dispatch_action` would make, without a frame of the dispatch. Nullopt for any other call.
// The caller reads the answer with `classify_executor_answer` before anything else; then, when
// `direct_answer_needs_settling` holds for it, `settle_direct_call` turns it into
// what `dispatch_action` would have yielded (the built-ins after an executor that passed the
// call on, the result cache for tools with a time to live).
std::optional<boost::asio::awaitable<ToolOutcome>> direct_executor_call(
    Runtime& runtime, const ir::Action& action, const json::Value& params,
    std::optional<std::string_view> session_id, std::shared_ptr<ToolExecutor>& executor);
bool direct_answer_needs_settling(const ToolSurface& surface, const ToolOutcome& answer);
boost::asio::awaitable<ToolOutcome> settle_direct_call(Runtime& runtime, const ir::Action& action,
                                                       const json::Value& params,
                                                       std::optional<std::string_view> session_id,
                                                       const std::optional<RuntimeScope>& scope,
                                                       ToolOutcome answer);

// Whether `tool` is one of the six names the inference service takes when it is attached.
bool is_inference_tool_name(std::string_view tool) noexcept;

}  // namespace kiv::engine
