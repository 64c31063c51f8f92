#include "kiv/external_agents/stream_event.hpp"

#include "kiv/base/utf8.hpp"
#include "kiv/json/record.hpp"

namespace kiv::external_agents {

KIV_JSON_DEFINE(SystemEventData, "SystemEventData",
                field("subtype", &SystemEventData::subtype),
                field("session_id", &SystemEventData::session_id),
                field("model", &SystemEventData::model),
                field("cwd", &SystemEventData::cwd),
                field("tools", &SystemEventData::tools).or_default(),
                field("permission_mode", &SystemEventData::permission_mode),
                field("claude_code_version", &SystemEventData::claude_code_version),
                rest(&SystemEventData::extra));

KIV_JSON_DEFINE(AssistantEventData, "AssistantEventData",
                field("message", &AssistantEventData::message),
                field("session_id", &AssistantEventData::session_id),
                field("uuid", &AssistantEventData::uuid),
                field("parent_tool_use_id", &AssistantEventData::parent_tool_use_id).or_default());

KIV_JSON_DEFINE(UserEventData, "UserEventData",
                field("message", &UserEventData::message),
                field("session_id", &UserEventData::session_id),
                field("uuid", &UserEventData::uuid));

KIV_JSON_DEFINE(ResultEventData, "ResultEventData",
                field("subtype", &ResultEventData::subtype),
                field("is_error", &ResultEventData::is_error),
                field("duration_ms", &ResultEventData::duration_ms),
                field("duration_api_ms", &ResultEventData::duration_api_ms),
                field("num_turns", &ResultEventData::num_turns),
                field("result", &ResultEventData::result),
                field("session_id", &ResultEventData::session_id),
                field("total_cost_usd", &ResultEventData::total_cost_usd),
                field("stop_reason", &ResultEventData::stop_reason),
                field("terminal_reason", &ResultEventData::terminal_reason),
                field("usage", &ResultEventData::usage).or_default(),
                field("model_usage", &ResultEventData::model_usage).or_default(),
                rest(&ResultEventData::extra));

KIV_JSON_DEFINE(RateLimitEventData, "RateLimitEventData",
                field("rate_limit_info", &RateLimitEventData::rate_limit_info),
                field("session_id", &RateLimitEventData::session_id),
                field("uuid", &RateLimitEventData::uuid));

KIV_JSON_DEFINE(OtherEvent, "OtherEvent");

KIV_JSON_DEFINE_TAGGED(StreamEvent, "StreamEvent", "type",
                       newtype_variant<SystemEventData>("system"),
                       newtype_variant<AssistantEventData>("assistant"),
                       newtype_variant<UserEventData>("user"),
                       newtype_variant<ResultEventData>("result"),
                       newtype_variant<RateLimitEventData>("rate_limit_event"),
                       other_variant<OtherEvent>("other", "Other"));

StreamLine parse_stream_line(std::string_view line) {
  const std::string_view text = base::utf8::trim_white_space(line);
  StreamLine out;
  if (text.empty()) return out;
  try {
    out.event = kiv::json::read<StreamEvent>(text);
  } catch (const kiv::json::Error& e) {
    out.error = e;
  }
  return out;
}

}  // namespace kiv::external_agents
