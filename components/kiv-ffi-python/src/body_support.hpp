#pragma once
// What several entry bodies share: argument views, the request builders of the generation
// methods, the runtime argument of the agent-to-agent functions and the runs that need more than
// one bridge call. The bodies themselves are written in their rows (module_functions.cpp,
// runtime_methods.cpp).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon_bodies.hpp"
#include "kiv/ffi_common/result.hpp"
#include "kiv/ffi_common/workflow.hpp"
#include "kiv/ffi_python/binding.hpp"
#include "kiv/json/member.hpp"
#include "kiv/json/value.hpp"
#include "runtime_object.hpp"

namespace kiv::ffi_python::body {

using kiv::json::optional_text;
using kiv::json::Value;

// The action limit of a verification when none is given.
inline constexpr std::uint64_t kDefaultMaxActions = 30;
// The max_tokens of a generate request when none is given.
inline constexpr std::uint64_t kDefaultMaxTokens = 4096;

// An optional text argument as the optional view a bridge takes.
inline std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// An option text trimmed of white space; absent when nothing is left.
std::optional<std::string> trimmed(const std::optional<std::string>& text);

// ---- generation requests ---------------------------------------------------------------------

// The intent hint: absent for None, "" and white space; else one JSON value of any kind
// (ValueError "invalid IntentHint JSON: ..." when it is not JSON).
std::optional<Value> intent_hint(const std::optional<std::string>& text);
// The texts as a JSON array.
Value texts_value(std::vector<std::string> items);
// The object {"prompt", "model", "params": {"max_tokens"}} the four request builders share.
Value base_request(std::string prompt, std::optional<std::string> model, std::optional<std::uint64_t> max_tokens);
// A reply text read as JSON; RuntimeError with `message` holding the reader's text.
Value read_result(const std::string& text, std::string_view message);
// The "text" member of a generate result when it is a string, else "".
std::string generated_text(const Value& result);
// The reply of infer for `prompt` grounded in the memory context of the prompt.
std::string infer_with_context_reply(Self self, std::string prompt, std::optional<std::string> model,
                                     std::optional<std::uint64_t> max_tokens,
                                     const std::optional<std::string>& intent_json);

// ---- runs ------------------------------------------------------------------------------------

// Submits the proposal; while it runs, the tool calls of its actions go to `own_tools` when
// given (else to TOOL_HANDLER).
Output submit_with_tool_bridge(RuntimeState& rt, const std::string& proposal_json,
                               const std::optional<std::string>& session_id,
                               const std::optional<std::string>& scope_json, const PyRef* own_tools);

using RunBridge = ffi_common::BridgeResult (*)(std::string, std::optional<workflow::WorkflowState>,
                                                std::shared_ptr<multi::AgentRunner>, ffi_common::Waiter&);

// A workflow run with the registered agent runner from an optional initial state (ValueError
// when it cannot be read), on the calling thread with the interpreter lock released.
Output run_with_state(RunBridge bridge, std::string text, const std::optional<std::string>& initial_state_json);

// `bridge` over `text` with the interpreter lock released.
ffi_common::BridgeResult without_lock(ffi_common::BridgeResult (*bridge)(std::string_view), std::string_view text);

// ---- agent-to-agent --------------------------------------------------------------------------

// The runtime argument, checked as a KivRuntime.
Self runtime_arg(const PyRef& rt);

// ---- browser ---------------------------------------------------------------------------------

// Has the browsers still running when the interpreter exits ended; once per process, requires
// the interpreter lock.
void watch_browsers_at_exit();

}  // namespace kiv::ffi_python::body
