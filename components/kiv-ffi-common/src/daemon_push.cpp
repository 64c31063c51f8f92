#include "kiv/ffi_common/daemon_push.hpp"

#include <utility>

#include "kiv/base/utf8.hpp"
#include "kiv/ffi_common/bridge.hpp"
#include "kiv/json/error.hpp"
#include "kiv/json/member.hpp"

namespace kiv::ffi_common {
namespace {

using kiv::json::string_member_or_empty;
using kiv::json::Value;

bool blank(std::string_view text) { return kiv::base::utf8::trim_white_space(text).empty(); }

}  // namespace

ToolCall tool_call_from_params(const Value& params) {
  const Value* parameters = params.find("parameters");
  ToolCall call;
  call.action_id = string_member_or_empty(params, "action_id");
  Value object = Value::object({
      {"action_id", Value(call.action_id)},
      {"params", parameters != nullptr ? *parameters : Value()},
      {"request_id", Value(string_member_or_empty(params, "request_id"))},
      {"tool", Value(string_member_or_empty(params, "tool"))},
  });
  call.call_json = kiv::json::to_string(object);
  return call;
}

Result<Value> decode_tool_result(std::string_view text) {
  try {
    return kiv::json::parse(text);
  } catch (const kiv::json::Error& e) {
    return runtime_error(std::string("invalid tool result JSON: ") + e.what());
  }
}

std::optional<std::string> tools_cancel_request_id(const Value& params) {
  std::string id = string_member_or_empty(params, "request_id");
  if (id.empty()) return std::nullopt;
  return id;
}

VoiceEvent voice_event_from_params(const Value& params) {
  VoiceEvent item;
  item.session_id = string_member_or_empty(params, "session_id");
  if (const Value* event = params.find("event")) item.event_json = kiv::json::to_string(*event);
  return item;
}

std::string chat_params_text(const Value& params) { return kiv::json::to_string(params); }

Value chat_accepted() { return Value::object({{"accepted", Value(true)}}); }

Result<Value> proposal_submit_params(std::string_view proposal_json, const std::optional<std::string>& session_id,
                                     const std::optional<std::string>& scope_json) {
  Result<Value> proposal = decode<Value>(proposal_json, "proposal");
  if (!proposal) return std::move(proposal).error();
  Value params = Value::object({{"proposal", std::move(*proposal)}});
  if (scope_json && !blank(*scope_json)) {
    Result<Value> scope = decode<Value>(*scope_json, "scope");
    if (!scope) return std::move(scope).error();
    params.set("scope", std::move(*scope));
  }
  if (session_id) params.set("session_id", Value(*session_id));
  return params;
}

std::vector<std::string> proposal_action_ids(const Value& submit_params) {
  std::vector<std::string> ids;
  const Value* proposal = submit_params.find("proposal");
  const Value* actions = proposal != nullptr ? proposal->find("actions") : nullptr;
  const auto* list = actions != nullptr ? actions->get_array() : nullptr;
  if (list == nullptr) return ids;
  for (const Value& action : *list) {
    const Value* id = action.find("id");
    if (id != nullptr && id->is_string()) ids.push_back(id->as_string());
  }
  return ids;
}

Value chat_event_params(std::string session_id, std::string kind, std::optional<std::string> delta) {
  return Value::object({
      {"delta", delta ? Value(std::move(*delta)) : Value()},
      {"kind", Value(std::move(kind))},
      {"session_id", Value(std::move(session_id))},
  });
}

}  // namespace kiv::ffi_common
