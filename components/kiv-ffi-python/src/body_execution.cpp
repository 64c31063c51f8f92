// Tool, policy, replanning, run-record and foreman methods of KivRuntime, the proposal check,
// and the entries that only point the caller at the daemon's own surface.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "bodies.hpp"
#include "daemon_bodies.hpp"
#include "kiv/ir/tool_schema.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/error.hpp"

namespace kiv::ffi_python::body {

using kiv::json::Value;

Output verify_proposal(Self self, Text<"proposal_json"> proposal_json) {
  Value params = Value::object();
  params.set("proposal", daemon::parse(*proposal_json, "invalid proposal JSON: {}", PyErrorKind::value_error));
  return daemon::run<proxy::verify>(self, kiv::json::to_string(params));
}

Output register_tool(Self self, Text<"name"> name) { return daemon::run<proxy::tools_register>(self, std::move(*name)); }

// The schema is read as a ToolSchema and sent in the record's own form.
Output register_tool_schema(Self self, Text<"schema_json"> schema_json) {
  std::string schema;
  try {
    schema = kiv::json::write(kiv::json::read<kiv::ir::ToolSchema>(*schema_json));
  } catch (const kiv::json::Error& e) {
    throw runtime_error(std::string("invalid ToolSchema JSON: ") + e.what());
  }
  return daemon::run<proxy::tools_register_schema>(self, std::move(schema));
}

// A value_json that is not JSON is refused with the reader's text; nothing is sent.
Output register_policy(Self self, Text<"name"> name, Text<"rule"> rule, OptionalText<"target"> target,
                       OptionalText<"key"> key, OptionalText<"pattern"> pattern, OptionalText<"value_json"> value_json,
                       OptionalText<"session_id"> session_id) {
  if (*session_id) {
    throw runtime_error(
        "register_policy(session_id=...) is not exposed in the FFI bindings — open a session directly via the "
        "daemon's session.open WS JSON-RPC method and register policies against that surface.");
  }
  std::string params;
  try {
    params = proxy::write_params<proxy::PolicyRegisterParams>(std::move(*name), std::move(*rule), std::move(*target),
                                                              std::move(*key), std::move(*pattern),
                                                              std::move(*value_json));
  } catch (const daemon_client::ParamsError& e) {
    throw value_error(e.what());
  }
  return daemon::run<proxy::policy_register>(self, std::move(params));
}

Output unregister_policy(Self self, Text<"name"> name) {
  return daemon::run<proxy::policy_unregister>(self, std::move(*name));
}

Output open_session(Self) {
  throw runtime_error(
      "open_session is not exposed in the FFI bindings — use the daemon's session.open WS JSON-RPC method directly.");
}

Output close_session(Self, Text<"_session_id">) {
  throw runtime_error(
      "close_session is not exposed in the FFI bindings — use the daemon's session.close WS JSON-RPC method "
      "directly.");
}

Output set_replan_config(Self self, U32<"max_replans"> max_replans, OptionalU32<"delay_ms"> delay_ms,
                         OptionalBool<"replan_on_rejected"> replan_on_rejected) {
  return daemon::run<proxy::replan_set_config>(self, *max_replans, std::uint64_t{delay_ms->value_or(0)}, true,
                                               replan_on_rejected->value_or(false));
}

Output tool_poll(Self self, Text<"handle"> handle) { return daemon::run<proxy::tools_poll>(self, std::move(*handle)); }

Output tool_cancel(Self self, Text<"handle"> handle) {
  return daemon::run<proxy::tools_cancel>(self, std::move(*handle));
}

Output infer_stream(Self, Text<"_prompt">, Object<"_on_event">, OptionalText<"_model">, OptionalU64<"_max_tokens">,
                    OptionalText<"_context">, OptionalText<"_tools_json">, OptionalText<"_tool_choice">,
                    OptionalBool<"_parallel_tool_calls">, OptionalText<"_intent_json">) {
  throw runtime_error(
      "infer_stream is not exposed in the FFI bindings — connect to the daemon's WebSocket (ws://127.0.0.1:9100/ by "
      "default) and use the infer_stream JSON-RPC method to receive streaming tokens. See "
      "docs/websocket-protocol.md.");
}

Output dispatch_voice_turn(Self, Text<"_request_json">) {
  throw runtime_error(
      "dispatch_voice_turn is not exposed in the FFI bindings — connect to the daemon's WebSocket "
      "(ws://127.0.0.1:9100/ by default) for the voice-turn flow.");
}

Output voice_turn_noop(Self) { return None{}; }

Output remove_model(Self, Text<"_name">) {
  throw EntryError(PyErrorKind::not_implemented_error,
                   "remove_model is not exposed in the FFI bindings — model files live on the daemon. Use the "
                   "daemon's models surface directly.");
}

Output foreman_plan(Self self, Text<"goal"> goal, OptionalText<"repo"> repo, OptionalU32<"max_attempts"> max_attempts) {
  return daemon::run<proxy::foreman_plan>(self, std::move(*goal), std::move(*repo), *max_attempts);
}

Output foreman_run(Self self, Text<"goal"> goal, OptionalText<"repo"> repo, OptionalText<"adapter"> adapter,
                   OptionalTexts<"verify_command"> verify_command, OptionalTexts<"union_verify_command"> union_verify,
                   OptionalU32<"max_attempts"> max_attempts) {
  return daemon::run<proxy::foreman_run>(self, std::move(*goal), std::move(*repo), std::move(*adapter),
                                         std::move(*verify_command), std::move(*union_verify), *max_attempts);
}

// ---- events and metrics ----------------------------------------------------------------------

Output event_query(Self self, Text<"query_json"> query_json) {
  return daemon::run<proxy::events_query>(self, std::move(*query_json));
}

Output metrics_alerts(Self self, OptionalText<"thresholds_json"> thresholds_json) {
  return daemon::run<proxy::metrics_alerts>(self, std::move(*thresholds_json));
}

Output event_retention(Self self, OptionalText<"policy_json"> policy_json) {
  return daemon::run<proxy::events_retention>(self, std::move(*policy_json));
}

}  // namespace kiv::ffi_python::body
