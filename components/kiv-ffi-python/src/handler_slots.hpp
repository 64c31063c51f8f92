#pragma once
// The five process-wide slots that hold the Python callables the daemon's pushes and the agent
// turns reach: TOOL_HANDLER, TOOL_CANCEL_HANDLER, CHAT_HANDLER, VOICE_EVENT_HANDLER and
// AGENT_RUNNER. They start empty, are shared by every KivRuntime object and by the module
// functions, and keep their callables until replaced or cleared.
//
// Lock order: the interpreter lock first, then a slot's mutex, which is held only while the
// reference is read, replaced or cleared (never across a Python call or a wait). A replaced
// callable is released after the mutex is let go, so its finaliser may use the slots again.
// The mutex is only ever taken with the interpreter lock held, so a child of os.fork() (made by
// the thread holding that lock) finds it free and keeps the parent's callables.
#include <atomic>
#include <mutex>

#include "kiv/ffi_python/gil.hpp"

namespace kiv::ffi_python {

class HandlerSlot {
 public:
  // Stores `handler`, replacing any earlier one. Requires the interpreter lock.
  void set(PyRef handler);
  // Empties the slot. Requires the interpreter lock.
  void clear();
  // A new reference to the stored callable, or an empty one. Requires the interpreter lock.
  PyRef get() const;
  // Whether a callable is stored; needs no interpreter lock (and takes no lock).
  bool present() const noexcept { return present_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mutex_;
  PyRef handler_;
  std::atomic<bool> present_{false};
};

HandlerSlot& tool_handler_slot();
HandlerSlot& tool_cancel_handler_slot();
HandlerSlot& chat_handler_slot();
HandlerSlot& voice_event_handler_slot();
HandlerSlot& agent_runner_slot();

// Whether the interpreter has begun to shut down (its exit hooks have run). Threads of the
// module that call into Python stop doing so from then on.
bool interpreter_exiting() noexcept;
// Registers the exit hook that sets interpreter_exiting(); once per process. Requires the lock.
void watch_interpreter_exit();

}  // namespace kiv::ffi_python
