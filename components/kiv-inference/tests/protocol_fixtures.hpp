// Helpers of the protocol tests: conversations and tool lists from JSON text, compact texts of
// built bodies and messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kiv/inference/protocol/handler.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"

namespace kiv::inference::testing {

inline std::vector<Message> conversation(std::string_view json_text) {
  return kiv::json::read<std::vector<Message>>(json_text);
}

inline std::vector<ContentBlock> blocks(std::string_view json_text) {
  return kiv::json::read<std::vector<ContentBlock>>(json_text);
}

inline std::vector<json::Value> values(std::string_view json_array) {
  return json::parse(json_array).as_array();
}

inline std::string compact(const json::Value& v) { return json::to_string(v); }
inline std::string compact(const std::vector<json::Value>& list) { return json::to_string(json::Value(list)); }

// The messages of a successful build_messages, as compact JSON.
inline std::string messages_text(const ProtocolResult<BuiltMessages>& built) {
  if (!built.ok()) return "error: " + built.error().display();
  return compact(built.value().messages);
}

// A reply as one line: "text=..;calls=[..];usage=in/out/total/cache_read/cache_write|none;
// finish=..|none;thinking=[..];items=[..]", or "error: {display}".
inline std::string describe(const ProtocolResult<ProviderResponse>& result) {
  if (!result.ok()) return "error: " + result.error().display();
  const ProviderResponse& r = result.value();
  std::string out = "text=" + r.text + ";calls=" + compact(tool_calls_to_value(r.tool_calls)) + ";usage=";
  if (r.usage) {
    const TokenUsage& u = *r.usage;
    out += std::to_string(u.input_tokens) + "/" + std::to_string(u.output_tokens) + "/" +
           std::to_string(u.total_tokens) + "/" + std::to_string(u.cache_read_input_tokens) + "/" +
           std::to_string(u.cache_creation_input_tokens);
    if (u.context_window != 0) out += "/window!";
  } else {
    out += "none";
  }
  out += ";finish=" + r.finish_reason.value_or("none") + ";thinking=" + compact(json::to_value(r.thinking)) +
         ";items=" + compact(r.provider_output_items);
  return out;
}

}  // namespace kiv::inference::testing
