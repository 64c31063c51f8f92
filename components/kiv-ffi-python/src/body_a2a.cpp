// The agent-to-agent and agent-to-UI module functions: each sends one request through the
// daemon client of the KivRuntime given as `rt`.
#include <string>
#include <utility>

#include "bodies.hpp"
#include "daemon_bodies.hpp"
#include "handler_slots.hpp"

namespace kiv::ffi_python::body {
namespace {

using kiv::json::Value;

// The runtime argument, checked as a KivRuntime.
Self runtime_arg(const PyRef& rt) {
  try {
    runtime_state(rt.get());
  } catch (const EntryError& e) {
    if (e.kind() != PyErrorKind::type_error) throw;
    throw type_error(std::string("argument 'rt': ") + e.what());
  }
  return Self{rt.get()};
}

// Sends `params_json` as the params of `method`, the client's pass-through texts included.
Output pass_through(Self self, const std::string& method, const std::string& params_json) {
  return daemon::call_json(self, method, daemon::parse(params_json, "invalid " + method + " params JSON: {}"),
                           "response");
}

}  // namespace

// With {"share_session_runtime": true} the daemon's tool calls come back to the registered
// Python tool handler, which must exist.
Output start_a2a_server(Object<"rt"> rt, Text<"params_json"> params_json) {
  Self self = runtime_arg(*rt);
  try {
    Value params = kiv::json::parse(*params_json);
    const Value* share = params.find("share_session_runtime");
    if (share != nullptr && share->is_bool() && share->as_bool()) {
      if (!tool_handler_slot().present()) {
        throw runtime_error(
            "share_session_runtime=true requires a tool handler — call `register_tool_handler` before "
            "`start_a2a_server`. Without one, A2A peer tool dispatch would reject every call with -32601 on this WS "
            "connection.");
      }
      install_tools_bridge(runtime_state(self.object));
    }
  } catch (const kiv::json::Error&) {
    // reported by the request below
  }
  return pass_through(self, "a2a.start", *params_json);
}

Output stop_a2a_server(Object<"rt"> rt) { return daemon::call_json(runtime_arg(*rt), "a2a.stop", Value()); }

Output a2a_server_status(Object<"rt"> rt) { return daemon::call_json(runtime_arg(*rt), "a2a.status", Value()); }

Output send_a2a_message(Object<"rt"> rt, Text<"params_json"> params_json) {
  return pass_through(runtime_arg(*rt), "a2a.send", *params_json);
}

Output a2ui_capabilities(Object<"rt"> rt) {
  return daemon::call_json(runtime_arg(*rt), "a2ui.capabilities", Value());
}

Output a2ui_apply(Object<"rt"> rt, Text<"envelope_json"> envelope_json) {
  Self self = runtime_arg(*rt);
  return daemon::call_json(self, "a2ui.apply", daemon::parse(*envelope_json, "invalid A2UI envelope: {}"));
}

Output a2ui_ingest(Object<"rt"> rt, Text<"payload_json"> payload_json) {
  Self self = runtime_arg(*rt);
  return daemon::call_json(self, "a2ui.ingest", daemon::parse(*payload_json, "invalid A2UI payload: {}"));
}

Output a2ui_surfaces(Object<"rt"> rt) { return daemon::call_json(runtime_arg(*rt), "a2ui.surfaces", Value()); }

Output a2ui_get(Object<"rt"> rt, Text<"surface_id"> surface_id) {
  Self self = runtime_arg(*rt);
  return daemon::call_json(self, "a2ui.get", Value::object({{"surface_id", Value(std::move(*surface_id))}}));
}

Output a2ui_reap(Object<"rt"> rt) { return daemon::call_json(runtime_arg(*rt), "a2ui.reap", Value()); }

Output a2ui_action(Object<"rt"> rt, Text<"action_json"> action_json) {
  Self self = runtime_arg(*rt);
  return daemon::call_json(self, "a2ui.action", daemon::parse(*action_json, "invalid A2UI action JSON: {}"));
}

// Any daemon method, unchanged, with the decoded params.
Output a2a_dispatch(Object<"rt"> rt, Text<"method"> method, Text<"params_json"> params_json) {
  Self self = runtime_arg(*rt);
  Value params = daemon::parse(*params_json, "invalid a2a.dispatch params JSON: {}", PyErrorKind::value_error);
  return daemon::call_json(self, std::move(*method), std::move(params));
}

}  // namespace kiv::ffi_python::body
