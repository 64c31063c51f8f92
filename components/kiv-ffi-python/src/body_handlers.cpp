// Registration of the Python callables the daemon's pushes and the agent turns reach.
#include "bodies.hpp"
#include "handler_slots.hpp"
#include "push_dispatch.hpp"

namespace kiv::ffi_python::body {

Output register_tool_handler(Object<"handler"> handler) {
  start_tool_dispatch();
  watch_interpreter_exit();
  tool_handler_slot().set(std::move(*handler));
  return None{};
}

Output unregister_tool_handler() {
  tool_handler_slot().clear();
  return None{};
}

Output register_tool_cancel_handler(Object<"handler"> handler) {
  tool_cancel_handler_slot().set(std::move(*handler));
  return None{};
}

Output unregister_tool_cancel_handler() {
  tool_cancel_handler_slot().clear();
  return None{};
}

Output register_chat_handler(Object<"handler"> handler) {
  chat_handler_slot().set(std::move(*handler));
  return None{};
}

Output unregister_chat_handler() {
  chat_handler_slot().clear();
  return None{};
}

Output register_voice_event_handler(Object<"handler"> handler) {
  voice_event_handler_slot().set(std::move(*handler));
  return None{};
}

Output register_agent_runner(Object<"agent_fn"> agent_fn) {
  agent_runner_slot().set(std::move(*agent_fn));
  return None{};
}

}  // namespace kiv::ffi_python::body
