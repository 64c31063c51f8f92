// The methods of KivRuntime: proposal submission over the "tools.execute" bridge and the chat
// event notification.
#include <optional>

#include "bodies.hpp"
#include "daemon_wait.hpp"
#include "handler_slots.hpp"
#include "kiv/ffi_common/daemon_push.hpp"
#include "push_dispatch.hpp"
#include "runtime_object.hpp"

namespace kiv::ffi_python::body {
namespace {

// Submits the proposal; while it runs, the tool calls of its actions go to `own_tools` when
// given (else to TOOL_HANDLER).
Output submit_with_tool_bridge(RuntimeState& rt, const std::string& proposal_json,
                               const std::optional<std::string>& session_id,
                               const std::optional<std::string>& scope_json, const PyRef* own_tools) {
  if (!tool_handler_slot().present()) throw runtime_error(std::string(ffi_common::kNoToolHandlerForSubmit));
  install_tools_bridge(rt);
  kiv::json::Value params = unwrap(ffi_common::proposal_submit_params(proposal_json, session_id, scope_json));
  std::optional<ToolRoute> route;
  if (own_tools != nullptr) route.emplace(rt.id, ffi_common::proposal_action_ids(params), own_tools->clone());
  kiv::json::Value result = wait_for_call(rt.client, "proposal.submit", std::move(params));
  return kiv::json::to_string(result);
}

}  // namespace

Output execute_proposal(Self self, Text<"proposal_json"> proposal_json, Object<"tool_fn"> tool_fn,
                        OptionalText<"session_id"> session_id, OptionalText<"scope_json"> scope_json) {
  RuntimeState& rt = runtime_state(self.object);
  start_tool_dispatch();
  tool_handler_slot().set(tool_fn->clone());
  return submit_with_tool_bridge(rt, *proposal_json, *session_id, *scope_json, &*tool_fn);
}

Output submit_proposal(Self self, Text<"proposal_json"> proposal_json, OptionalText<"session_id"> session_id,
                       OptionalText<"scope_json"> scope_json) {
  return submit_with_tool_bridge(runtime_state(self.object), *proposal_json, *session_id, *scope_json, nullptr);
}

Output chat_event(Self self, Text<"session_id"> session_id, Text<"kind"> kind, OptionalText<"delta"> delta) {
  RuntimeState& rt = runtime_state(self.object);
  wait_for_notify(rt.client, "agent.chat.event",
                  ffi_common::chat_event_params(std::move(*session_id), std::move(*kind), std::move(*delta)));
  return None{};
}

}  // namespace kiv::ffi_python::body
