#pragma once
// Delivery of the daemon's pushes to the Python callables of the handler slots.
//
// Python code never runs on RUNTIME's worker threads: every queue below is drained by a thread
// of its own, which takes the interpreter lock for each call and lets it go in between, so the
// connection's tasks never wait for the lock and a callable may itself call a blocking entry
// (the chat handler streams its reply through KivRuntime.chat_event).
//
// - The tool dispatch queue is process-wide and started once in each process (start_tool_dispatch;
//   a child of fork() starts its own): every
//   "tools.execute" request of every client is queued to one dispatch thread, which serves them
//   one at a time in arrival order with the callable routed for the request's action (see
//   ToolRoute), else the one in TOOL_HANDLER, and sends the answer back to the request task.
// - The forwarders of a KivRuntime object ("voice.event", "tools.cancel", "agent.chat") each own
//   a queue and a thread; a forwarder ends when every sending end of its queue is gone (its
//   client released its handlers). A callable that raises is logged (WARN, target kiv_runtime)
//   and the forwarder goes on; an item that finds its slot empty is dropped.
//
// Thread safety: every function may be called from any thread; those that take a PyRef need
// the interpreter lock.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kiv/base/channel.hpp"
#include "kiv/daemon_client/client.hpp"
#include "kiv/ffi_common/daemon_push.hpp"
#include "kiv/ffi_python/gil.hpp"

namespace kiv::ffi_python {

// Target of the module's diagnostic events.
inline constexpr std::string_view kModuleDiagTarget = "kiv_runtime";

// Starts the tool dispatch queue and its thread, once per process (fork() child included).
void start_tool_dispatch();

// The "tools.execute" request handler of the client of KivRuntime object `owner`: queues the
// request for the dispatch thread and answers with its outcome.
daemon_client::RequestHandler tools_execute_handler(std::uint64_t owner);

// While alive, the "tools.execute" requests that reach the client of object `owner` for one of
// `action_ids` are served by `callable` instead of TOOL_HANDLER. When several live routes of
// one client name the same action id, the latest one serves it. Destroy it with the
// interpreter lock held.
class ToolRoute {
 public:
  ToolRoute(std::uint64_t owner, std::vector<std::string> action_ids, PyRef callable);
  ~ToolRoute();
  ToolRoute(const ToolRoute&) = delete;
  ToolRoute& operator=(const ToolRoute&) = delete;

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

// Starts the forwarder threads over the three queues of one KivRuntime object.
void spawn_voice_forwarder(base::Receiver<ffi_common::VoiceEvent> queue);
void spawn_tools_cancel_forwarder(base::Receiver<std::string> queue);
void spawn_agent_chat_forwarder(base::Receiver<std::string> queue);

}  // namespace kiv::ffi_python
