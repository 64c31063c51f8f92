#pragma once
// What the module makes of the daemon's pushes ("tools.execute", "tools.cancel", "agent.chat",
// "voice.event") and of the proposal and chat-event messages it sends, as plain data.
//
// The Python layer queues these items to the Python callables; here they are only read from
// and written to JSON. JSON text written here is compact, object members in byte order of their
// keys. Pure functions: safe on any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/ffi_common/result.hpp"
#include "kiv/json/value.hpp"

namespace kiv::ffi_common {

// Answers sent back to the daemon for a "tools.execute" request that found no tool callable.
inline constexpr std::string_view kToolDispatchNotStarted = "tool handler drain task not initialized";
inline constexpr std::string_view kToolDispatchClosed = "tool handler drain task ended before request could be queued";
inline constexpr std::string_view kToolDispatchDropped =
    "tool handler drain task dropped the response channel before answering";
inline constexpr std::string_view kToolHandlerUnregistered =
    "tool handler was unregistered before the request could be dispatched";
inline constexpr std::string_view kNoChatHandler = "no agent.chat handler registered on this agent";
inline constexpr std::string_view kNoToolHandlerForSubmit =
    "no tool handler registered — call `register_tool_handler` before `submit_proposal`. Proposals "
    "carrying host-tool actions cannot be executed without one.";

// One "tools.execute" request as the tool callable sees it.
struct ToolCall {
  std::string action_id;  // "" unless the params hold a string "action_id"
  std::string call_json;  // {"action_id","params","request_id","tool"}
};
// "params" is the request's "parameters" (null when absent); the three texts are "" when
// missing or not strings.
ToolCall tool_call_from_params(const kiv::json::Value& params);

// The tool callable's returned text as the request's result ("invalid tool result JSON: {}").
Result<kiv::json::Value> decode_tool_result(std::string_view text);

// "tools.cancel": the "request_id" when it is a non-empty string.
std::optional<std::string> tools_cancel_request_id(const kiv::json::Value& params);

// "voice.event": the session id ("" when missing or not a string) and the "event" member as
// JSON text ("" when missing).
struct VoiceEvent {
  std::string session_id;
  std::string event_json;
};
VoiceEvent voice_event_from_params(const kiv::json::Value& params);

// "agent.chat": the whole params as JSON text.
std::string chat_params_text(const kiv::json::Value& params);
// The answer to an accepted "agent.chat" request: {"accepted": true}.
kiv::json::Value chat_accepted();

// The params of "proposal.submit": {"proposal", "scope"?, "session_id"?}. The proposal fails
// with "invalid proposal JSON: {}", a scope that is not blank with "invalid scope JSON: {}"
// (both value errors); an empty session id is sent as is.
Result<kiv::json::Value> proposal_submit_params(std::string_view proposal_json,
                                                const std::optional<std::string>& session_id,
                                                const std::optional<std::string>& scope_json);

// The "id" of every action of the "proposal" member of submit params (strings only).
std::vector<std::string> proposal_action_ids(const kiv::json::Value& submit_params);

// The params of the "agent.chat.event" notification; "delta" is null when not given.
kiv::json::Value chat_event_params(std::string session_id, std::string kind, std::optional<std::string> delta);

}  // namespace kiv::ffi_common
