// The methods of KivRuntime: one row per method, in table order; bodies live with their family.
#include "runtime_methods.hpp"

#include "bodies.hpp"

namespace kiv::ffi_python {
namespace {

constexpr EntryDef kRuntimeMethods[] = {
    entry<&body::execute_proposal>(
        "execute_proposal",
        "Submit an action proposal to the daemon and serve its host-tool calls with tool_fn.\n\n"
        "tool_fn is stored as the registered tool handler (as register_tool_handler does) and, while\n"
        "this proposal runs, also serves the tool calls of its own actions even when another\n"
        "handler is registered meanwhile. tool_fn(call_json) gets one str, a JSON object with\n"
        "action_id, params, request_id and tool, and must return the tool's result as JSON text.\n"
        "Returns the daemon's result as JSON text. The interpreter lock is released while waiting;\n"
        "Ctrl-C ends the wait with KeyboardInterrupt."),
    entry<&body::submit_proposal>(
        "submit_proposal",
        "Submit an action proposal to the daemon; its host-tool calls go to the registered tool\n"
        "handler (register_tool_handler must have been called). scope_json, when not blank, is\n"
        "sent as the run's scope. Returns the daemon's result as JSON text."),
    entry<&body::chat_event>(
        "chat_event",
        "Stream one event of a chat turn to the daemon (notification agent.chat.event): kind is\n"
        "token, tool_call, done or error; delta is the text of a token or tool call."),
};

}  // namespace

PyMethodDef* runtime_method_table() {
  return method_table<kRuntimeMethods, std::size(kRuntimeMethods)>().methods.data();
}

}  // namespace kiv::ffi_python
