/*
 * Chooses who answers one attempt of an action and returns that handler's awaitable.
 * `dispatch_action` is a plain function that sorts by action type and invocation mode; the
 * coroutines behind it do the waiting. A one-shot call passes through cache, rate limit, early
 * built-ins and executor, and `settle_one_shot` ends it with the late built-ins and the cache
 * store. `direct_executor_call` is a shortcut past the first half of that path, and
 * `settle_direct_call` joins the same ending, so both routes must keep agreeing on order and
 * conditions.
 */
#include "execution/dispatch.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "builtin_tools.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/engine/runtime.hpp"
#include "kiv/engine/services/rate_limit.hpp"
#include "kiv/engine/services/result_cache.hpp"
#include "kiv/engine/services/tool_handles.hpp"

namespace kiv::engine {
namespace {

using json::Value;

// A call of a built-in on the parts of `runtime`.
BuiltinCall builtin_call(Runtime& runtime, const ir::Action& action, std::string_view tool, const Value& params,
                         std::optional<std::string_view> session_id, const std::optional<RuntimeScope>& scope) {
  return BuiltinCall{runtime.surface, runtime.attachments, *runtime.state, runtime.event_log, action, tool,
                     params, session_id, scope};
}

// The built-in of `stage` named `name`, run; nullopt when there is none or it declines the call.
boost::asio::awaitable<std::optional<ToolOutcome>> run_builtin(const BuiltinTool& builtin,
                                                               const BuiltinCall& call,
                                                               bool* cached) {
  // Taken from the table entry before the handler has run, so the flag is in place by the time the
  // caller looks at the outcome. Callers that never cache pass null.
  if (cached != nullptr) *cached = builtin.cached;
  // The handler's own awaitable (it takes the call by value): no frame of this function's own.
  return builtin.handler(call);
}

boost::asio::awaitable<ToolOutcome> detached_call(ToolSurface& surface, Attachments& attachments,
                                                  const ir::Action& action, const std::string& tool,
                                                  const Value& params) {
  // Waits on the limiter without looking at `any_limit` first, and never touches the result cache:
  // the outcome of a detached call is a handle, not a result.
  co_await acquire_rate_limit(*surface.rate_limits, tool);
  // Fetched after the wait, so an executor installed meanwhile is the one used. The local share
  // keeps it alive across the start.
  std::shared_ptr<ToolExecutor> executor = attachments.tool_executor.get();
  if (!executor) {
    co_return ToolOutcome::failure(
        fmt::format("tool {}: detached invocation requires a tool executor", base::utf8::quoted_excerpt(tool)));
  }
  DetachedStart start = co_await executor->start_detached(tool, params, action.id);
  // A start that failed becomes the action's failure, and no handle is registered for it.
  if (!start.ok()) co_return ToolOutcome::failure_of(std::move(start));
  // Copies are moved into the registration, so it does not lean on the borrowed `surface` and
  // `action`.
  std::shared_ptr<ToolHandleRegistry> registry = surface.tool_handles;
  std::string tool_name = tool;
  std::string action_id = action.id;
  std::string handle = co_await start_detached_invocation(
      std::move(registry), std::move(tool_name), std::move(action_id), std::move(start).value());
  co_return ToolOutcome::success(
      Value::object({{"tool_handle", std::move(handle)}, {"status", "running"}}));
}

// The end of a one-shot call once the built-ins ahead of the executor and the executor have had
// their turn (`outcome` is empty when neither answered): the built-ins after the executor, else
// "no handler for tool '{}'"; a success is stored in the result cache for tools with a time to
// live unless the answering built-in declines caching.
boost::asio::awaitable<ToolOutcome> settle_one_shot(BuiltinCall call,
                                                    std::optional<ToolOutcome> outcome,
                                                    bool cache_result) {
  // Empty only when nobody has answered. An executor failure other than `unknown_tool` arrives
  // here as an outcome and is returned as it is, without trying the late built-ins.
  if (!outcome) {
    if (const BuiltinTool* builtin = builtin_tools().find(BuiltinStage::after_executor, call.tool)) {
      // The late built-in's own caching flag replaces the one passed in. It may still decline,
      // which leads to the same failure as finding no entry.
      outcome = co_await run_builtin(*builtin, call, &cache_result);
    }
    if (!outcome) co_return ToolOutcome::failure(fmt::format("no handler for tool {}",
                                                             base::utf8::quoted_excerpt(call.tool)));
  }
  // Failures are never stored. `any_ttl` is read afresh, so a time to live set while the tool was
  // running already counts.
  if (outcome->ok() && cache_result &&
      call.surface.result_cache->any_ttl.load(std::memory_order_acquire)) {
    // The cache keeps it only for tools with a time to live.
    Value stored = outcome->value();
    co_await cache_put(*call.surface.result_cache, call.tool, call.parameters, std::move(stored));
  }
  co_return std::move(*outcome);
}

boost::asio::awaitable<ToolOutcome> one_shot_call(Runtime& runtime, const ir::Action& action,
                                                  const Value& params,
                                                  std::optional<std::string_view> session_id,
                                                  const std::optional<RuntimeScope>& scope) {
  const BuiltinCall call = builtin_call(runtime, action, *action.tool, params, session_id, scope);
  const std::string& tool = *action.tool;
  // A runtime whose tools have no time to live or no limit does none of that work.
  const bool caching = runtime.surface.result_cache->any_ttl.load(std::memory_order_acquire);
  // A hit returns before the rate limit is reached, so cached answers use up none of the tool's
  // allowance.
  if (caching) {
    if (auto cached = co_await cache_get(*runtime.surface.result_cache, tool, call.parameters)) {
      co_return ToolOutcome::success(std::move(*cached));
    }
  }
  if (runtime.surface.rate_limits->any_limit.load(std::memory_order_acquire)) {
    co_await acquire_rate_limit(*runtime.surface.rate_limits, tool);
  }

  // Starts true so that an executor's answer may be cached when no early built-in exists for the
  // tool.
  bool cache_result = true;
  std::optional<ToolOutcome> outcome;
  // Looked up first, so that a tool with no built-in of a stage costs no call for it.
  if (const BuiltinTool* builtin = builtin_tools().find(BuiltinStage::before_executor, call.tool)) {
    outcome = co_await run_builtin(*builtin, call, &cache_result);
  }
  if (!outcome) {
    if (std::shared_ptr<ToolExecutor> executor = runtime.attachments.tool_executor.get()) {
      ToolOutcome answer = co_await executor->execute_in_session(
          call.tool, call.parameters, call.action.id, call.action.timeout_ms, call.session_id);
      // Must come before the code is compared below, since that comparison decides whether the
      // search goes on.
      classify_executor_answer(answer);
      // `unknown_tool` leaves `outcome` empty and hands the call to the late built-ins; a failure
      // with another code, or a success, ends the search here.
      if (answer.code() != ErrorCode::unknown_tool) outcome = std::move(answer);
    }
  }
  co_return co_await settle_one_shot(call, std::move(outcome), cache_result);
}

// The names are also the keys of the `action_type` stage in the built-in table, so the two must
// change together. `tool_call` leaves the switch and shares the final return.
std::string_view action_type_name(ir::ActionType type) {
  switch (type) {
    case ir::ActionType::state_read:
      return "state_read";
    case ir::ActionType::state_write:
      return "state_write";
    case ir::ActionType::assertion:
      return "assertion";
    case ir::ActionType::tool_call:
      break;
  }
  return "tool_call";
}

// Runs the built-in registered under the type's name, with no cache and no rate limit.
// `action.tool` is not read, so it may be empty here.
boost::asio::awaitable<ToolOutcome> action_type_call(Runtime& runtime, const ir::Action& action,
                                                     const Value& params,
                                                     std::optional<std::string_view> session_id,
                                                     const std::optional<RuntimeScope>& scope) {
  const BuiltinCall call = builtin_call(runtime, action, action_type_name(action.type), params, session_id, scope);
  if (const BuiltinTool* builtin =
          builtin_tools().find(BuiltinStage::action_type, action_type_name(action.type))) {
    std::optional<ToolOutcome> outcome = co_await run_builtin(*builtin, call, nullptr);
    if (outcome) co_return std::move(*outcome);
  }
  co_return ToolOutcome::failure(
      fmt::format("no handler for action type '{}'", action_type_name(action.type)));
}

// Wraps a ready error text for the plain function `dispatch_action`, which has to return an
// awaitable. The text is taken by value because the coroutine body runs only once awaited.
boost::asio::awaitable<ToolOutcome> failed_call(std::string error) {
  co_return ToolOutcome::failure(std::move(error));
}

// Keeps `params` in its own frame until the dispatch ends. Were the object built in the plain
// overload, it would be gone before the returned awaitable ran.
boost::asio::awaitable<ToolOutcome> dispatch_owning(Runtime& runtime, const ir::Action& action,
                                                    std::optional<std::string_view> session_id,
                                                    const std::optional<RuntimeScope>& scope) {
  const Value params = action_parameters(action);
  co_return co_await dispatch_action(runtime, action, params, session_id, scope);
}

}  // namespace

json::Value action_parameters(const ir::Action& action) {
  return Value(json::Object(action.parameters.begin(), action.parameters.end()));
}

boost::asio::awaitable<ToolOutcome> dispatch_action(Runtime& runtime, const ir::Action& action,
                                                    const json::Value& params,
                                                    std::optional<std::string_view> session_id,
                                                    const std::optional<RuntimeScope>& scope) {
  // The awaitable of the handler itself: no frame of this function's own.
  if (action.type != ir::ActionType::tool_call) {
    return action_type_call(runtime, action, params, session_id, scope);
  }
  // Has to precede the dereferences of `action.tool` below and in `one_shot_call`.
  if (!action.tool) return failed_call("tool_call has no tool");
  if (action.invocation_mode != ir::ToolInvocationMode::one_shot) {
    return detached_call(runtime.surface, runtime.attachments, action, *action.tool, params);
  }
  return one_shot_call(runtime, action, params, session_id, scope);
}

boost::asio::awaitable<ToolOutcome> dispatch_action(Runtime& runtime, const ir::Action& action,
                                                    std::optional<std::string_view> session_id,
                                                    const std::optional<RuntimeScope>& scope) {
  return dispatch_owning(runtime, action, session_id, scope);
}

// Each condition stands for a step that `one_shot_call` would take before the executor; a step
// added there needs a condition here. An early built-in rules the shortcut out by merely existing,
// even if it would decline the call. `executor` is filled before the awaitable is made and must
// outlive it.
std::optional<boost::asio::awaitable<ToolOutcome>> direct_executor_call(
    Runtime& runtime, const ir::Action& action, const json::Value& params,
    std::optional<std::string_view> session_id, std::shared_ptr<ToolExecutor>& executor) {
  if (action.type != ir::ActionType::tool_call || !action.tool ||
      action.invocation_mode != ir::ToolInvocationMode::one_shot ||
      runtime.surface.result_cache->any_ttl.load(std::memory_order_acquire) ||
      runtime.surface.rate_limits->any_limit.load(std::memory_order_acquire) ||
      builtin_tools().find(BuiltinStage::before_executor, *action.tool) != nullptr) {
    return std::nullopt;
  }
  executor = runtime.attachments.tool_executor.get();
  if (!executor) return std::nullopt;
  return executor->execute_in_session(*action.tool, params, action.id, action.timeout_ms,
                                      session_id);
}

// Reads `any_ttl` again because a time to live may have been set since `direct_executor_call`
// found none. Example: a timeout failure needs no settling, while a success does once any tool has
// a time to live.
bool direct_answer_needs_settling(const ToolSurface& surface, const ToolOutcome& answer) {
  return answer.code() == ErrorCode::unknown_tool ||
         (answer.ok() && surface.result_cache->any_ttl.load(std::memory_order_acquire));
}

boost::asio::awaitable<ToolOutcome> settle_direct_call(Runtime& runtime, const ir::Action& action,
                                                       const json::Value& params,
                                                       std::optional<std::string_view> session_id,
                                                       const std::optional<RuntimeScope>& scope,
                                                       ToolOutcome answer) {
  // Same translation as in `one_shot_call`: `unknown_tool` becomes an empty outcome, so that the
  // late built-ins get their turn.
  std::optional<ToolOutcome> outcome;
  if (answer.code() != ErrorCode::unknown_tool) outcome = std::move(answer);
  // The temporary call is moved into the coroutine's frame, as `settle_one_shot` takes it by
  // value; a reference would dangle once this plain function returns. `action.tool` must be set,
  // which holds for actions `direct_executor_call` accepted.
  return settle_one_shot(builtin_call(runtime, action, *action.tool, params, session_id, scope),
                         std::move(outcome), true);
}

}  // namespace kiv::engine
